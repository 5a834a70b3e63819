#include "packages/audit/detectors.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/audit/detectors/detector_functions.hpp"

namespace sanitize::audit {
namespace {

// One detector: what a text must hold for it to look, what it finds, and whether what it finds
// gives way to what a detector before it in the table found (the user and host of a URL with a
// password are no e-mail address of their own).
struct Detector {
    std::string_view marker;
    void (*find)(std::string_view text, const OnDetected& on_match);
    bool yields_to_earlier;
};

// The detectors, in the order they report: a new one is its own file and a row here (and, for
// a new kind of finding, its row in findings.cpp).
constexpr std::array<Detector, 4> DETECTORS{{
    {"://", &detect_urls, false},
    {"@", &detect_emails, true},
    {"-----BEGIN ", &detect_private_keys, false},
    {"://", &detect_url_credentials, false},
}};

}  // namespace

bool may_hold_detectable(std::string_view text) {
    for (const Detector& detector : DETECTORS) {
        if (text.find(detector.marker) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

void detect(std::string_view text, const OnDetected& on_match) {
    // What the detectors before found, in order of position within each.
    std::vector<std::pair<std::size_t, std::size_t>> found;
    for (const Detector& detector : DETECTORS) {
        if (text.find(detector.marker) == std::string_view::npos) {
            continue;
        }
        if (!detector.yields_to_earlier) {
            detector.find(text, [&](Finding kind, std::size_t at, std::size_t length) {
                found.emplace_back(at, at + length);
                on_match(kind, at, length);
            });
            continue;
        }
        std::sort(found.begin(), found.end());
        // Both come in order of position, so one pass over what was found serves every span.
        std::size_t next = 0;
        detector.find(text, [&](Finding kind, std::size_t at, std::size_t length) {
            while (next < found.size() && found[next].second <= at) {
                ++next;
            }
            if (next < found.size() && found[next].first < at + length) {
                return;
            }
            on_match(kind, at, length);
        });
    }
}

}  // namespace sanitize::audit
