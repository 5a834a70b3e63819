#pragma once
// The fake-data source of the sanitizing rules: e-mail addresses that are well formed and
// belong to nobody.
#include <mutex>
#include <string>
#include <string_view>

#include "support/replacements.hpp"

namespace sanitize {

class FakeDataSource {
public:
    FakeDataSource();
    // "<word>.<8 lowercase letters or digits>@<domain>", the domain one of the names that
    // RFC 2606 reserves for examples (example.com, example.net, example.org), so no real mailbox
    // can ever have it. Every call draws anew; two draws may coincide.
    std::string safe_email();
};

// One fake e-mail address for each address, by the address in small letters: the same
// everywhere in the source folder worked on (an address in capitals gets its fake in capitals).
// Any thread.
class RunFakeEmails {
public:
    std::string fake_for(std::string_view address);

private:
    std::mutex m_mutex;
    FakeDataSource m_source;
    Replacements m_fakes;
};

RunFakeEmails& run_fake_emails();
// Forgets every fake handed out so far, so that the next source folder (another customer)
// shares none of them. While nothing else uses them.
void forget_run_fake_emails();

}  // namespace sanitize
