#include "packages/audit/detectors/detector_functions.hpp"

#include <string_view>

namespace sanitize::audit {

// "-----BEGIN <words> PRIVATE KEY-----", up to the end of its "-----END ... PRIVATE KEY-----"
// line when there is one.
void detect_private_keys(std::string_view text,
                         const std::function<void(Finding, std::size_t, std::size_t)>& on_match) {
    constexpr std::string_view BEGIN = "-----BEGIN ";
    constexpr std::string_view KEY_LABEL = "PRIVATE KEY";
    constexpr std::string_view DASHES = "-----";
    constexpr std::string_view MARKER = "PRIVATE KEY-----";
    constexpr std::string_view END = "-----END ";
    std::size_t from = 0;
    bool ends_left = true;  // once no end line follows, none follows a later block either
    while (true) {
        const std::size_t begin = text.find(BEGIN, from);
        if (begin == std::string_view::npos) {
            return;
        }
        // The label: capital letters, digits and spaces up to the marker.
        std::size_t label_end = begin + BEGIN.size();
        while (label_end < text.size() &&
               ((text[label_end] >= 'A' && text[label_end] <= 'Z') ||
                (text[label_end] >= '0' && text[label_end] <= '9') || text[label_end] == ' ')) {
            ++label_end;
        }
        const std::string_view label = text.substr(begin + BEGIN.size(), label_end - begin - BEGIN.size());
        const bool is_key = label.ends_with(KEY_LABEL) && text.substr(label_end).starts_with(DASHES);
        if (!is_key) {
            from = begin + BEGIN.size();
            continue;
        }
        std::size_t end = label_end + DASHES.size();
        const std::size_t end_line = ends_left ? text.find(END, end) : std::string_view::npos;
        const std::size_t end_marker =
            end_line != std::string_view::npos ? text.find(MARKER, end_line) : std::string_view::npos;
        if (end_marker != std::string_view::npos) {
            end = end_marker + MARKER.size();
        } else {
            ends_left = false;
        }
        on_match(Finding::PrivateKey, begin, end - begin);
        from = end;
    }
}

}  // namespace sanitize::audit
