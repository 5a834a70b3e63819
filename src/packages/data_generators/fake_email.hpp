#pragma once
// The fake-data source of the sanitizing rules: e-mail addresses that are well formed and
// belong to nobody.
#include <string>

namespace sanitize {

class FakeDataSource {
public:
    FakeDataSource();
    // "<word>.<8 lowercase letters or digits>@<domain>", the domain one of the names that
    // RFC 2606 reserves for examples (example.com, example.net, example.org), so no real mailbox
    // can ever have it. Every call draws anew; two draws may coincide.
    std::string safe_email();
};

}  // namespace sanitize
