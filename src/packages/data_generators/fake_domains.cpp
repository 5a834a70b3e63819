/*
 * Gives each domain a random made-up name and remembers it, so that repeated lookups agree. A
 * lookup takes the lock, finds or adds the entry under the lower-cased domain and draws only when
 * the entry is new. One shared instance holds this state until it is replaced as a whole.
 */
#include "packages/data_generators/fake_domains.hpp"

#include <array>
#include <memory>

#include "support/random.hpp"
#include "support/utf8.hpp"

namespace sanitize {
namespace {

constexpr std::array<std::string_view, 16> WORDS = {"harbor", "meadow", "summit",  "river",  "cedar",  "falcon",
                                                    "maple",  "orbit",  "prairie", "quartz", "signal", "tundra",
                                                    "willow", "canyon", "delta",   "ember"};
constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t TAG_LENGTH = 4;

}  // namespace

std::string FakeDomains::fake_for(std::string_view domain) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    auto [it, added] = m_fakes.try_emplace(utf8::ascii_lower(domain));
    if (added) {
        std::string fake;
        // A name already in m_taken is drawn again, so two domains cannot share a fake; 16 words
        // and 36^4 tags allow 26,873,856 names.
        do {
            fake = std::string(WORDS[random::uniform_index(WORDS.size())]) + '-';
            for (std::size_t i = 0; i < TAG_LENGTH; ++i) {
                fake += ALPHABET[random::uniform_index(ALPHABET.size())];
            }
            fake += ".example";
        } while (!m_taken.insert(fake).second);
        it->second = std::move(fake);
    }
    return it->second;
}

namespace {

std::unique_ptr<FakeDomains>& current_fake_domains() {
    static std::unique_ptr<FakeDomains> domains = std::make_unique<FakeDomains>();
    return domains;
}

}  // namespace

FakeDomains& run_fake_domains() {
    return *current_fake_domains();
}

// Destroys the old object: a reference obtained earlier from run_fake_domains() must not be used
// afterwards.
void forget_run_fake_domains() {
    current_fake_domains() = std::make_unique<FakeDomains>();
}

}  // namespace sanitize
