#pragma once
// Fake names and credentials in the shape of cloud object-store values. Class-level operations
// only; the groups have no instances.
#include <string>

namespace sanitize {

struct AwsS3FakeData {
    AwsS3FakeData() = delete;
    // Two lower-case letters, "-", four lower-case letters, "-", one digit.
    static std::string get_region();
    static std::string get_bucket();
    // 20 characters of A-Z and 0-9.
    static std::string get_access_key_id();
    // 40 characters of a-z, A-Z, 0-9, "/", "+", "=".
    static std::string get_secret_access_key();
};

struct GoogleStorageFakeData : AwsS3FakeData {
    GoogleStorageFakeData() = delete;
    static std::string get_project();
};

struct AzureStorageFakeData {
    AzureStorageFakeData() = delete;
    static std::string get_storage_account();
    // Base64 of 64 cryptographically strong random bytes; 88 characters.
    static std::string get_storage_key();
    // A shared-access-signature query text with a random permission and signature; 152
    // characters.
    static std::string get_sas_token();
    static std::string get_container();
};

}  // namespace sanitize
