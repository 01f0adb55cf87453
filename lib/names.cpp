#include "names.h"

#include "sheaf.h"

namespace libsheaf {

namespace {

bool is_windows_device(std::string_view base) {
    // Every device name has three to seven bytes: a long name costs nothing more.
    if (base.size() < 3 || base.size() > 7) {
        return false;
    }
    std::string upper;
    for (const char c : base) {
        upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (upper == device) {
            return true;
        }
    }
    // COM0 to COM9 and LPT0 to LPT9, and with a superscript digit as code page 1252 writes it
    // (0xB9, 0xB2, 0xB3), as current Windows takes them all for ports.
    const unsigned char digit = static_cast<unsigned char>(upper.back());
    return upper.size() == 4 &&
           (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) &&
           ((digit >= '0' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3);
}

// Calls sees on each component of path, empty ones included; stops at the first for which
// it answers true, and answers the same.
template <typename F> bool any_component(std::string_view path, bool windows, F sees) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && !is_path_separator(path[i], windows)) {
            continue;
        }
        if (sees(path.substr(start, i - start))) {
            return true;
        }
        start = i + 1;
    }
    return false;
}

} // namespace

bool is_blank(int c) {
    return c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x20;
}

// One pass over text, where a search for each byte would make one a byte of among.
bool contains_any(std::string_view text, std::string_view among) {
    for (const char c : text) {
        for (const char a : among) {
            if (c == a) {
                return true;
            }
        }
    }
    return false;
}

bool has_control_byte(std::string_view name) {
    for (const char c : name) {
        if (c >= 0x01 && c <= 0x1F) {
            return true;
        }
    }
    return false;
}

bool is_path_separator(char c, bool windows) {
    return c == '/' || (windows && c == '\\');
}

std::size_t last_component_start(std::string_view path, bool windows) {
    std::size_t start = path.size();
    while (start > 0 && !is_path_separator(path[start - 1], windows)) {
        --start;
    }
    return start;
}

bool extraction_refuses_name(std::string_view name, bool windows) {
    // A root ("/x", "\x"), and on Windows "\\server\share" and "//server/share" too.
    if (!name.empty() && is_path_separator(name[0], windows)) {
        return true;
    }
    // A drive, absolute or not: "C:\x", "C:x".
    if (windows && name.size() >= 2 && name[1] == ':') {
        return true;
    }
    // Most names hold no parent step at all: one search says so.
    if (name.find("..") == std::string_view::npos) {
        return false;
    }
    return any_component(name, windows, [](std::string_view c) { return c == ".."; });
}

bool windows_refuses_component(std::string_view component) {
    if (!component.empty() && (component.back() == '.' || component.back() == ' ')) {
        return true;
    }
    if (contains_any(component, ":<>\"|?*")) {
        return true;
    }
    // "nul .txt" is the device too: Windows drops the spaces before the extension.
    std::string_view base = component.substr(0, component.find('.'));
    while (!base.empty() && base.back() == ' ') {
        base.remove_suffix(1);
    }
    return is_windows_device(base);
}

bool windows_refuses_path(std::string_view path) {
    return any_component(path, true, [](std::string_view c) {
        return c != "" && c != "." && windows_refuses_component(c);
    });
}

bool extraction_refuses_path(std::string_view name, bool windows) {
    return extraction_refuses_name(name, windows) || (windows && windows_refuses_path(name));
}

// The refusal's text spells the limit out: a new limit needs a new text.
static_assert(SHEAF_NAME_MAX == 12, "packer_refusal says 12 bytes");

const char* packer_refusal(std::string_view name) {
    if (name.empty()) {
        return "nom vide";
    }
    if (name.size() > SHEAF_NAME_MAX) {
        return "plus de 12 octets";
    }
    for (const char c : name) {
        // The reader's token ends at 0x00 or whitespace; '/' and '\' would make a path.
        if (c == '\0' || is_blank(static_cast<unsigned char>(c))) {
            return "octet nul ou blanc";
        }
        if (c == '/' || c == '\\') {
            return "separateur de dossier";
        }
    }
    // Windows creates no file whose name holds one, and a terminal would obey it.
    if (has_control_byte(name)) {
        return "octet de controle";
    }
    if (name == sentinel_name) {
        return "nom de la sentinelle";
    }
    if (name == "." || name == "..") {
        return "nom de dossier";
    }
    // What Windows would take for a device, store altered or refuse.
    if (windows_refuses_component(name)) {
        return "nom interdit sous Windows";
    }
    return nullptr;
}

std::string temporary_name(std::string_view target, std::uint64_t random, bool windows) {
    const std::size_t start = last_component_start(target, windows);
    // A file name holds 255 bytes at most (255 UTF-16 units on Windows, never more than the
    // UTF-8 bytes): the target's name is cut so that the dot, the second dot and the digits
    // fit, or no archive whose name is near that length could be written. On Windows, where
    // paths are UTF-8, the cut falls between two characters.
    constexpr std::size_t room = 255 - 14;
    std::string_view own = target.substr(start);
    if (own.size() > room) {
        std::size_t n = room;
        while (windows && n > 0 && (static_cast<unsigned char>(own[n]) & 0xC0) == 0x80) {
            --n;
        }
        own = own.substr(0, n);
    }
    std::string name(target.substr(0, start));
    name += '.';
    name += own;
    name += '.';
    const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 12; ++i) {
        name += digits[(random >> (4 * i)) & 0xF];
    }
    return name;
}

namespace {

// The byte of the upper-case letter that Windows takes c for, in code page 1252: a-z, the
// accented letters a grave to thorn (0xE0 to 0xFE, but the division sign), s and z caron, the
// oe ligature, y diaeresis (0xFF, whose upper case is 0x9F). Sharp s and micro have no upper
// case there (micro's is Greek), and stay themselves.
unsigned char upper_1252(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) {
        return static_cast<unsigned char>(c - 0x20);
    }
    switch (c) {
    case 0x9A:
    case 0x9C:
    case 0x9E:
        return static_cast<unsigned char>(c - 0x10);
    case 0xFF:
        return 0x9F;
    default:
        return c;
    }
}

} // namespace

std::string folded_name(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) {
        c = static_cast<char>(upper_1252(static_cast<unsigned char>(c)));
    }
    return folded;
}

bool is_pattern(std::string_view name) {
    return name.find_first_of("*?[") != std::string_view::npos;
}

namespace {

unsigned char lower(char c, bool ignore_case) {
    return static_cast<unsigned char>(ignore_case && c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

// A set at pattern[i], just past its '['; where it ends (past ']') in end, and whether c is in
// it. false in end's place when the set does not close: the '[' is then a byte like another.
bool in_set(std::string_view pattern, std::size_t i, char c, bool ignore_case, std::size_t& end,
            bool& inside) {
    bool inverted = false;
    if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
        inverted = true;
        ++i;
    }
    bool found = false;
    const std::size_t start = i;
    for (; i < pattern.size() && (pattern[i] != ']' || i == start); ++i) {
        char low = pattern[i];
        if (low == '\\' && i + 1 < pattern.size()) {
            low = pattern[++i];
        }
        char high = low;
        if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
            high = pattern[i + 2];
            i += 2;
        }
        const unsigned char x = lower(c, ignore_case);
        found = found || (x >= lower(low, ignore_case) && x <= lower(high, ignore_case));
        if (ignore_case) {
            // [A-Z] in either case: the byte's own case against the set as written too.
            const unsigned char y = static_cast<unsigned char>(c);
            found = found ||
                    (y >= static_cast<unsigned char>(low) && y <= static_cast<unsigned char>(high));
        }
    }
    if (i >= pattern.size()) {
        return false;
    }
    end = i + 1;
    inside = found != inverted;
    return true;
}

// Whether the byte c matches the pattern at m, a position that holds no '*'; where the
// pattern goes on after it in next.
bool matches_one(std::string_view pattern, std::size_t m, char c, bool ignore_case,
                 std::size_t& next) {
    next = m + 1;
    if (m >= pattern.size()) {
        return false;
    }
    const char p = pattern[m];
    bool inside = false;
    std::size_t end = 0;
    if (p == '?') {
        return true;
    }
    if (p == '[' && in_set(pattern, m + 1, c, ignore_case, end, inside)) {
        next = end;
        return inside;
    }
    if (p == '\\' && m + 1 < pattern.size()) {
        next = m + 2;
        return lower(pattern[m + 1], ignore_case) == lower(c, ignore_case);
    }
    return lower(p, ignore_case) == lower(c, ignore_case);
}

} // namespace

bool matches(std::string_view pattern, std::string_view name, bool ignore_case) {
    // Where the last '*' stood and the name position it was tried from: on a mismatch, that
    // star takes one byte more. Linear in practice, and never recursive.
    std::size_t m = 0, n = 0, star = std::string_view::npos, from = 0;
    while (n < name.size()) {
        if (m < pattern.size() && pattern[m] == '*') {
            star = m++;
            from = n;
            continue;
        }
        std::size_t next = 0;
        if (matches_one(pattern, m, name[n], ignore_case, next)) {
            m = next;
            ++n;
        } else if (star != std::string_view::npos) {
            m = star + 1;
            n = ++from;
        } else {
            return false;
        }
    }
    while (m < pattern.size() && pattern[m] == '*') {
        ++m;
    }
    return m == pattern.size();
}

bool chooses(std::string_view choice, std::string_view name, bool ignore_case) {
    if (is_pattern(choice)) {
        return matches(choice, name, ignore_case);
    }
    if (choice.size() != name.size()) {
        return false;
    }
    for (std::size_t i = 0; i < choice.size(); ++i) {
        if (lower(choice[i], ignore_case) != lower(name[i], ignore_case)) {
            return false;
        }
    }
    return true;
}

} // namespace libsheaf
