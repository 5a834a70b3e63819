/*
 * Draws random e-mail addresses under reserved example domains and keeps one for each address it
 * is asked about. A lookup first consults the stored fakes and draws, adjusts the case and stores
 * only when none is known. The shared instance carries these pairs from call to call until it is
 * replaced.
 */
#include "packages/data_generators/fake_email.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

#include "support/random.hpp"
#include "support/utf8.hpp"

namespace sanitize {
namespace {

constexpr std::array<std::string_view, 16> USER_WORDS = {"alex",   "robin", "sam",   "taylor", "jordan", "casey",
                                                         "morgan", "jamie", "riley", "quinn",  "avery",  "drew",
                                                         "kai",    "lee",   "noel",  "sky"};

constexpr std::array<std::string_view, 3> RESERVED_DOMAINS = {"example.com", "example.net", "example.org"};

constexpr std::string_view SUFFIX_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t SUFFIX_LENGTH = 8;

}  // namespace

FakeDataSource::FakeDataSource() = default;

std::string FakeDataSource::safe_email() {
    std::string address(USER_WORDS[random::uniform_index(USER_WORDS.size())]);
    address += '.';
    for (std::size_t i = 0; i < SUFFIX_LENGTH; ++i) {
        address += SUFFIX_ALPHABET[random::uniform_index(SUFFIX_ALPHABET.size())];
    }
    address += '@';
    address += RESERVED_DOMAINS[random::uniform_index(RESERVED_DOMAINS.size())];
    return address;
}

std::string RunFakeEmails::fake_for(std::string_view address) {
    // Held from the lookup to the store, so that two threads asking for the same new address
    // cannot each draw a different fake.
    std::lock_guard<std::mutex> lock(m_mutex);
    // Kept by the address in any letter case: in capitals where it is written so.
    if (std::optional<std::string> known = m_fakes.fake_for(address)) {
        return std::move(*known);
    }
    const bool capitals = std::any_of(address.begin(), address.end(), [](char c) { return c >= 'A' && c <= 'Z'; }) &&
                          std::none_of(address.begin(), address.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    std::string fake = m_source.safe_email();
    if (capitals) {
        fake = utf8::ascii_upper(fake);
    }
    m_fakes.remember(address, fake);
    return fake;
}

namespace {

std::unique_ptr<RunFakeEmails>& current_fake_emails() {
    static std::unique_ptr<RunFakeEmails> emails = std::make_unique<RunFakeEmails>();
    return emails;
}

}  // namespace

RunFakeEmails& run_fake_emails() {
    return *current_fake_emails();
}

// Ends the life of the old object, so references from run_fake_emails() must be fetched again.
void forget_run_fake_emails() {
    current_fake_emails() = std::make_unique<RunFakeEmails>();
}

}  // namespace sanitize
