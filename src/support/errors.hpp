#pragma once
// Typed errors. Every failure of the tool is raised as one of these (or a standard library
// error that the driver maps to a kind); the driver turns it into one line on standard error
// that starts with the kind. Messages never carry cell values: the line may be pasted into a
// ticket, and cell values may be secrets.
#include <filesystem>
#include <stdexcept>
#include <string>

namespace sanitize {

class Error : public std::runtime_error {
public:
    Error(std::string kind, const std::string& message) : std::runtime_error(message), m_kind(std::move(kind)) {}
    const std::string& kind() const noexcept { return m_kind; }
    // Where it happened (database path, table), added as the error passes up.
    void add_context(const std::string& context) {
        if (!m_context.empty()) {
            m_context += ", ";
        }
        m_context += context;
    }
    // "Kind", "Kind: message", each followed by " (context)" when there is one.
    std::string report() const {
        std::string text = m_kind;
        if (what()[0] != '\0') {
            text += ": ";
            text += what();
        }
        if (!m_context.empty()) {
            text += " (" + m_context + ")";
        }
        return text;
    }
    // What the user can do about it, said on a line of its own after the error's line; empty
    // for most errors.
    const std::string& hint() const noexcept { return m_hint; }
    void set_hint(std::string hint) { m_hint = std::move(hint); }

private:
    std::string m_kind;
    std::string m_context;
    std::string m_hint;
};

#define SANITIZE_DEFINE_ERROR(Name)                                               \
    class Name : public Error {                                                   \
    public:                                                                       \
        explicit Name(const std::string& message = {}) : Error(#Name, message) {} \
    }

SANITIZE_DEFINE_ERROR(FileNotFoundError);  // the source directory does not exist
SANITIZE_DEFINE_ERROR(FileSystemError);    // creating, copying, renaming, writing files
SANITIZE_DEFINE_ERROR(DatabaseError);      // SQLite's own errors, with its message
SANITIZE_DEFINE_ERROR(JsonDecodeError);    // text that is not JSON
SANITIZE_DEFINE_ERROR(JsonEncodeError);    // a value that has no JSON form
SANITIZE_DEFINE_ERROR(KeyError);           // a JSON member that must be there is absent
SANITIZE_DEFINE_ERROR(TypeError);          // a value of the wrong kind
SANITIZE_DEFINE_ERROR(ValueError);         // a value of the right kind that is out of bounds
SANITIZE_DEFINE_ERROR(CryptoError);        // OpenSSL or libsodium failed

// Runs `action`; an error of the tool's kinds passes on with `context` added ("while
// sanitizing '<path>'"), and a file system error of the library becomes a FileSystemError
// with it, so every report starts with a kind.
template <typename Action>
void with_context(const std::string& context, Action&& action) {
    try {
        action();
    } catch (Error& error) {
        error.add_context(context);
        throw;
    } catch (const std::filesystem::filesystem_error& error) {
        FileSystemError wrapped(error.what());
        wrapped.add_context(context);
        throw wrapped;
    }
}

}  // namespace sanitize
