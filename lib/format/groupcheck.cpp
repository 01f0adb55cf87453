#include "format/groupcheck.h"

#include "names.h"
#include "sheaf.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>

namespace libsheaf {

namespace {

// One kind of finding: whether it is an error, and its text, where {0}, {1} and {2} stand for
// the values in decimal, {0:x} for value 0 as a byte in hex (0x09), and {1?TEXT} for TEXT when
// value 1 is not 0.
struct finding_form {
    int code;
    bool error;
    const char* text;
};

// Every text that the check shows, French as the tools' other messages.
constexpr finding_form forms[] = {
    {SHEAF_FINDING_CUT_COUNT, true, "le fichier finit dans son compte d'entrees"},
    {SHEAF_FINDING_CUT_DIRECTORY, true,
     "le fichier finit dans le repertoire, qui compte {0} entrees"},
    {SHEAF_FINDING_NO_ENTRY, true, "le compte d'entrees est 0"},
    {SHEAF_FINDING_SHIFTED, true, "entree decalee de {0} octets d'espacement avant son nom"},
    {SHEAF_FINDING_EMPTY_NAME, true, "nom vide : l'entree est decalee"},
    {SHEAF_FINDING_LONG_NAME, true, "nom de {0} octets, {1} au plus : il deborde sur la position"},
    {SHEAF_FINDING_EARLY_SENTINEL, true, "sentinelle avant la derniere entree"},
    {SHEAF_FINDING_SENTINEL_PAST, true,
     "position de la sentinelle {0} apres la fin du fichier ({1} octets)"},
    {SHEAF_FINDING_REFUSED_NAME, true, "nom refuse a l'extraction sous Linux ou Windows"},
    {SHEAF_FINDING_DUPLICATE, true, "meme nom que l'entree {0}"},
    {SHEAF_FINDING_IN_DIRECTORY, true,
     "donnees a l'octet {0}, dans le compte ou le repertoire (jusqu'a l'octet {1})"},
    {SHEAF_FINDING_PAST_END, true,
     "donnees de l'octet {0} a l'octet {1}, apres la fin du fichier ({2} octets)"},
    {SHEAF_FINDING_WRAPPED, true,
     "position {0} avant celle de l'entree precedente ({1}) : taille repliee"},
    {SHEAF_FINDING_NO_SENTINEL, true, "aucune sentinelle"},
    {SHEAF_FINDING_SENTINELS, true, "{0} sentinelles"},
    {SHEAF_FINDING_BLANK_END, false, "nom termine par un espacement ({0:x})"},
    {SHEAF_FINDING_FILLER, false, "remplissage non nul apres le nom"},
    {SHEAF_FINDING_IGNORED_BYTE, false, "octet ignore non nul ({0:x})"},
    {SHEAF_FINDING_GAP, false, "{0} octets entre le repertoire et les donnees du premier membre"},
    {SHEAF_FINDING_TAIL, false, "{0} octets apres la position de la sentinelle"},
    {SHEAF_FINDING_RUNS_PAST_END, true,
     "donnees de l'octet {0} a l'octet {1} : finit apres la fin du fichier ({2} octets)"},
    {SHEAF_FINDING_CONTROL_NAME, true, "nom avec un octet de controle, que Windows refuse"},
    {SHEAF_FINDING_CASE_DUPLICATE, true,
     "deux membres d'un meme nom sous Windows (avec l'entree {0})"},
    {SHEAF_FINDING_NOT_GROUP_ORDER, true,
     "aucune sentinelle dans les {0} entrees{1? lues avant la fin du fichier}, et {2} ont leurs "
     "donnees dans le compte ou le repertoire, ou avant celles de l'entree precedente"},
    // Only a directory read whole is told by this rule: its entries were all read.
    {SHEAF_FINDING_NOT_GROUP_PAST_END, true,
     "aucune sentinelle dans les {0} entrees, et {1} ont leurs donnees apres la fin du fichier "
     "({2} octets)"},
    {SHEAF_FINDING_NOT_GROUP_EMPTY, true,
     "le compte d'entrees est 0, et {1?au moins }{0} octets le suivent"},
};

const finding_form* form_of(int code) {
    for (const finding_form& f : forms) {
        if (f.code == code) {
            return &f;
        }
    }
    return nullptr;
}

// A byte as "0x" and two hex digits, in upper case.
std::string hex_byte(std::uint64_t value) {
    const char digits[] = "0123456789ABCDEF";
    std::string text;
    do {
        text.insert(text.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    if (text.size() < 2) {
        text.insert(text.begin(), '0');
    }
    return "0x" + text;
}

finding make_finding(int code, std::size_t entry, std::uint64_t byte,
                     const finding_values& values = {}) {
    const finding_form* form = form_of(code);
    return {form == nullptr || form->error, code, entry, byte, finding_text(code, values), values};
}

} // namespace

int finding_kind(int code) {
    if (form_of(code) == nullptr) {
        return 0;
    }
    switch (code) {
    case SHEAF_FINDING_CUT_COUNT:
    case SHEAF_FINDING_CUT_DIRECTORY:
        return SHEAF_KIND_CUT;
    case SHEAF_FINDING_NOT_GROUP_ORDER:
    case SHEAF_FINDING_NOT_GROUP_PAST_END:
    case SHEAF_FINDING_NOT_GROUP_EMPTY:
        return SHEAF_KIND_NOT_GROUP;
    default:
        return SHEAF_KIND_LAYOUT;
    }
}

std::string finding_text(int code, const finding_values& values) {
    const finding_form* form = form_of(code);
    if (form == nullptr) {
        return {};
    }
    std::string text;
    for (const char* p = form->text; *p != '\0'; ++p) {
        if (*p != '{') {
            text += *p;
            continue;
        }
        // "{k}", "{k:x}" or "{k?TEXT}", as finding_form says.
        const char* end = std::strchr(p, '}');
        if (end == nullptr || end - p < 2) {
            break;
        }
        const std::size_t k = static_cast<std::size_t>(p[1] - '0');
        const std::uint64_t value = k < values.size() ? values[k] : 0;
        p += 2;
        if (*p == '?' && value != 0) {
            text.append(p + 1, end);
        } else if (*p == ':') {
            text += hex_byte(value);
        } else if (*p == '}') {
            text += std::to_string(value);
        }
        p = end;
    }
    return text;
}

finding cut_finding(const std::vector<entry>& entries, int counted, std::uint64_t file_size) {
    if (counted == 0 && file_size < count_bytes) {
        return make_finding(SHEAF_FINDING_CUT_COUNT, no_entry, file_size);
    }
    return make_finding(SHEAF_FINDING_CUT_DIRECTORY, entries.size(), file_size,
                        {static_cast<std::uint64_t>(counted)});
}

namespace {

// Hands each finding on until the one that sees them asks to stop.
struct reporter {
    const std::function<bool(const finding&)>& sees;
    bool stopped = false;

    void add(int code, std::size_t entry, std::uint64_t byte, const finding_values& values = {}) {
        stopped = stopped || !sees(make_finding(code, entry, byte, values));
    }
};

// What the rules see of the entry at position i.
struct entry_at {
    const std::vector<entry>& entries;
    std::size_t i;
    const entry_layout& layout;
    std::uint64_t file_size;
    std::uint64_t directory_end; // the first byte past the directory as read

    const entry& e() const { return entries[i]; }
    std::uint64_t offset_byte() const { return layout.fields_start + offset_field_start; }
};

// The names met so far, as given and as Windows folds them, with the first entry of each.
struct names_seen {
    std::unordered_map<std::string_view, std::size_t> given;
    std::unordered_map<std::string, std::size_t> folded;
};

// Whether extraction refuses the name on one platform or the other, or would make a folder
// of a part of it.
bool refused_anywhere(std::string_view name) {
    return name == "." || extraction_refuses_path(name, false) ||
           extraction_refuses_path(name, true) || contains_any(name, "/\\");
}

void check_token(const entry_at& at, reporter& out) {
    const entry_layout& l = at.layout;
    if (l.blanks > 0) {
        out.add(SHEAF_FINDING_SHIFTED, at.i, l.token_start - l.blanks, {l.blanks});
    }
    if (l.name_length == 0) {
        out.add(SHEAF_FINDING_EMPTY_NAME, at.i, l.token_start);
    } else if (l.name_length > SHEAF_NAME_MAX) {
        out.add(SHEAF_FINDING_LONG_NAME, at.i, l.token_start, {l.name_length, SHEAF_NAME_MAX});
    }
}

void check_sentinel(const entry_at& at, reporter& out) {
    if (at.i + 1 < at.entries.size()) {
        out.add(SHEAF_FINDING_EARLY_SENTINEL, at.i, at.layout.token_start);
    }
    if (at.e().offset > at.file_size) {
        out.add(SHEAF_FINDING_SENTINEL_PAST, at.i, at.offset_byte(), {at.e().offset, at.file_size});
    }
}

void check_member_name(const entry_at& at, names_seen& seen, reporter& out) {
    const std::string_view name = at.e().name;
    const std::uint64_t byte = at.layout.token_start;
    if (at.layout.name_length > 0 && refused_anywhere(name)) {
        out.add(SHEAF_FINDING_REFUSED_NAME, at.i, byte);
    }
    if (has_control_byte(name)) {
        out.add(SHEAF_FINDING_CONTROL_NAME, at.i, byte);
    }
    const auto [first, is_new] = seen.given.emplace(name, at.i);
    if (!is_new) {
        out.add(SHEAF_FINDING_DUPLICATE, at.i, byte, {first->second + 1});
    }
    // Windows takes names equal but for case for one: the later would overwrite.
    const auto [first_folded, is_new_folded] = seen.folded.emplace(folded_name(name), at.i);
    if (is_new && !is_new_folded) {
        out.add(SHEAF_FINDING_CASE_DUPLICATE, at.i, byte, {first_folded->second + 1});
    }
}

void check_member_data(const entry_at& at, reporter& out) {
    const std::uint64_t offset = at.e().offset;
    if (offset < at.directory_end) {
        out.add(SHEAF_FINDING_IN_DIRECTORY, at.i, at.offset_byte(), {offset, at.directory_end});
    }
    // A member's data ends where the next entry's start, or at the end of the file.
    const std::uint64_t end =
        at.i + 1 < at.entries.size() ? at.entries[at.i + 1].offset : at.file_size;
    // Data that starts inside the file but runs past it is cut, not missing.
    const bool cut = offset < at.file_size && end > at.file_size;
    if (offset > at.file_size || end > at.file_size) {
        out.add(cut ? SHEAF_FINDING_RUNS_PAST_END : SHEAF_FINDING_PAST_END, at.i, at.offset_byte(),
                {offset, end, at.file_size});
    }
}

void check_order(const entry_at& at, reporter& out) {
    if (at.i > 0 && at.e().offset < at.entries[at.i - 1].offset) {
        out.add(SHEAF_FINDING_WRAPPED, at.i, at.offset_byte(),
                {at.e().offset, at.entries[at.i - 1].offset});
    }
}

// The bytes that no reader looks at: remarks.
void check_unread_bytes(const entry_at& at, reporter& out) {
    const entry_layout& l = at.layout;
    if (l.name_length > 0 && l.name_length <= SHEAF_NAME_MAX && is_blank(l.terminator)) {
        out.add(SHEAF_FINDING_BLANK_END, at.i, l.token_start + l.name_length, {l.terminator});
    }
    if (l.filler) {
        out.add(SHEAF_FINDING_FILLER, at.i, l.token_start + l.name_length + 1);
    }
    for (std::size_t k = 0; k < sizeof l.ignored; ++k) {
        if (l.ignored[k] != 0) {
            const std::uint64_t byte =
                l.fields_start +
                (k == 0 ? name_field_bytes : offset_field_start + offset_bytes + k - 1);
            out.add(SHEAF_FINDING_IGNORED_BYTE, at.i, byte, {l.ignored[k]});
        }
    }
}

// The file's own findings, once every entry was seen.
void check_file(const std::vector<entry>& entries, std::size_t sentinels,
                std::uint64_t directory_end, std::uint64_t file_size, reporter& out) {
    if (sentinels == 0) {
        out.add(SHEAF_FINDING_NO_SENTINEL, no_entry, directory_end);
    } else if (sentinels > 1) {
        out.add(SHEAF_FINDING_SENTINELS, no_entry, 0, {sentinels});
    }
    const entry& first = entries.front();
    if (!is_sentinel(first) && first.offset > directory_end && first.offset <= file_size) {
        out.add(SHEAF_FINDING_GAP, no_entry, directory_end, {first.offset - directory_end});
    }
    const entry& last = entries.back();
    if (is_sentinel(last) && last.offset < file_size) {
        out.add(SHEAF_FINDING_TAIL, no_entry, last.offset, {file_size - last.offset});
    }
}

} // namespace

bool check_directory(const std::vector<entry>& entries, const std::vector<entry_layout>& layouts,
                     std::uint64_t file_size, const std::function<bool(const finding&)>& sees) {
    reporter out{sees};
    if (entries.empty()) {
        out.add(SHEAF_FINDING_NO_ENTRY, no_entry, 0);
        return !out.stopped;
    }
    const std::uint64_t directory_end = layouts.back().fields_start + entry_bytes;
    names_seen seen;
    std::size_t sentinels = 0;
    for (std::size_t i = 0; i < entries.size() && !out.stopped; ++i) {
        const entry_at at{entries, i, layouts[i], file_size, directory_end};
        check_token(at, out);
        if (is_sentinel(at.e())) {
            ++sentinels;
            check_sentinel(at, out);
        } else {
            check_member_name(at, seen, out);
            check_member_data(at, out);
        }
        check_order(at, out);
        check_unread_bytes(at, out);
    }
    if (out.stopped) {
        return false;
    }
    check_file(entries, sentinels, directory_end, file_size, out);
    return !out.stopped;
}

namespace {

// Whether the token "!SENTINEL!" starts where the packer puts the sentinel, the last entry that
// the count claims in a directory of 22-byte entries, or within one entry of there. A single
// empty or whitespace-led name before it moves every later entry as the reader reads them, the
// sentinel's name with them, and leaves the archive's offsets meaningless from there on; the
// sentinel's own bytes have not moved, or by a byte or two that a transfer added or lost.
bool sentinel_in_place(const byte_source& source, int counted) {
    if (counted <= 0) {
        return false;
    }
    const std::uint64_t place = count_bytes + entry_bytes * static_cast<std::uint64_t>(counted - 1);
    const std::uint64_t start =
        place > count_bytes + entry_bytes ? place - entry_bytes : count_bytes;
    constexpr std::size_t length = sizeof sentinel_name - 1;
    unsigned char bytes[2 * entry_bytes + length + 1] = {};
    const std::size_t wanted = static_cast<std::size_t>(place + entry_bytes - start) + length + 1;
    std::size_t got = 0;
    if (source.memory) {
        if (start < source.size) {
            got = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, source.size - start));
            std::memcpy(bytes, source.memory + start, got);
        }
    } else if (source.read) {
        const std::int64_t n = source.read(source.context, start, bytes, wanted);
        got = n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    for (std::size_t k = 0; k + length <= got; ++k) {
        // The token ends at a terminator, or at the end of the file.
        const std::size_t end = k + length;
        const bool ended = end < got ? bytes[end] == 0 || is_blank(bytes[end]) : got < wanted;
        if (ended && std::memcmp(bytes + k, sentinel_name, length) == 0) {
            return true;
        }
    }
    return false;
}

bool any_sentinel(const std::vector<entry>& entries) {
    // The sentinel is last in a well-formed archive: looked for from the end, it costs nothing.
    return std::any_of(entries.rbegin(), entries.rend(), is_sentinel);
}

// How many entries have their data out of place: inside the count and the directory that the
// count claims, or before the entry before them; past the end of the file.
struct out_of_place {
    std::size_t disordered = 0;
    std::size_t past_end = 0;
};

out_of_place count_out_of_place(const std::vector<entry>& entries, int counted,
                                std::uint64_t file_size) {
    const std::uint64_t directory_end =
        count_bytes + entry_bytes * static_cast<std::uint64_t>(counted);
    out_of_place o;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::uint32_t offset = entries[i].offset;
        o.disordered += offset < directory_end || (i > 0 && offset < entries[i - 1].offset) ? 1 : 0;
        o.past_end += offset > file_size ? 1 : 0;
    }
    return o;
}

} // namespace

std::vector<finding> not_group_findings(const std::vector<entry>& entries, int counted,
                                        std::uint64_t file_size, bool whole,
                                        const byte_source& source) {
    std::vector<finding> findings;
    if (any_sentinel(entries) || sentinel_in_place(source, counted)) {
        return findings;
    }
    // An empty directory with bytes after it: what a file of zeros reads as, such as one that
    // a crash left with its blocks allocated and never written.
    if (counted == 0 && file_size > count_bytes) {
        findings.push_back(
            make_finding(SHEAF_FINDING_NOT_GROUP_EMPTY, no_entry, 0, {file_size - count_bytes}));
        return findings;
    }
    const std::size_t n = entries.size();
    const out_of_place o = count_out_of_place(entries, counted, file_size);
    // A wrong offset puts one entry out of order (itself where it is too low, the next where it
    // is too high): an archive with one or two is damaged, and read as such.
    if (o.disordered > 2 && 4 * o.disordered >= n) {
        findings.push_back(make_finding(SHEAF_FINDING_NOT_GROUP_ORDER, no_entry, 0,
                                        {n, whole ? 0u : 1u, o.disordered}));
    }
    if (whole && 2 * o.past_end > n) {
        findings.push_back(make_finding(SHEAF_FINDING_NOT_GROUP_PAST_END, no_entry, 0,
                                        {n, o.past_end, file_size}));
    }
    return findings;
}

} // namespace libsheaf
