#include "packages/data_generators/fake_email.hpp"

#include <array>
#include <string_view>

#include "support/random.hpp"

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

}  // namespace sanitize
