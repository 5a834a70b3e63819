#pragma once
// The one call through which a sanitizing rule tells the leak audit what it replaced. A rule
// hands over each original value together with the value it wrote in its place; it knows
// nothing of what the audit keeps or how it searches. Without an audit running the call does
// nothing.
#include <string_view>

namespace sanitize::audit {

// Receives the replacements of the rules while a copy is sanitized.
class OriginalsSink {
public:
    virtual ~OriginalsSink() = default;
    virtual void note_replaced(std::string_view original, std::string_view replacement) = 0;
    // Another spelling of a value the rule replaced, which the copy does not hold as the rule
    // wrote it (the key transfers_info.json gives a folder id), with the fake in that spelling.
    virtual void note_other_spelling(std::string_view original, std::string_view fake) = 0;
};

// Hands one replaced value and its replacement to the sink in place (if any).
void note_replaced(std::string_view original, std::string_view replacement);
void note_other_spelling(std::string_view original, std::string_view fake);

// Puts a sink in place for its own lifetime; the one before comes back afterwards.
class ScopedSink {
public:
    explicit ScopedSink(OriginalsSink& sink);
    ~ScopedSink();
    ScopedSink(const ScopedSink&) = delete;
    ScopedSink& operator=(const ScopedSink&) = delete;

private:
    OriginalsSink* m_previous;
};

}  // namespace sanitize::audit
