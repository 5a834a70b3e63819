#pragma once
// Fake domains for a customer's own: names under the top-level domain that RFC 2606 reserves
// for examples, so that no real host can ever have one.
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace sanitize {

class FakeDomains {
public:
    // "<word>-<4 small letters or digits>.example": the same for the same domain (in any letter
    // case) at every call, another for every other domain.
    std::string fake_for(std::string_view domain);

private:
    std::mutex m_mutex;
    std::unordered_map<std::string, std::string> m_fakes;
    std::unordered_set<std::string> m_taken;
};

// The fakes of the source folder worked on: one customer domain has one fake in every
// database of it.
FakeDomains& run_fake_domains();
// Forgets every fake handed out so far, so that the next source folder (another customer)
// shares none of them. While nothing else uses them.
void forget_run_fake_domains();

}  // namespace sanitize
