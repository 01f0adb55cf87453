#include "format/grouptable.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace libsheaf {

namespace {

std::uint32_t read_le32(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

bool is_terminator(unsigned char c) {
    return c == 0 || is_blank(c);
}

// The first terminator among n bytes, or n. A file of a single token megabytes long is read at
// the speed of the memory, sixteen bytes at a time where the processor can: the vector test is
// is_terminator's, byte for byte.
std::size_t find_terminator(const unsigned char* p, std::size_t n) {
    std::size_t k = 0;
#if defined(__SSE2__)
    const __m128i nul = _mm_setzero_si128();
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i tab = _mm_set1_epi8(0x09);
    const __m128i four = _mm_set1_epi8(0x04);
    // The terminators among 16 bytes, as a vector of 0xFF where one stands.
    const auto terminators = [&](std::size_t from) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from));
        // 0x09 to 0x0D: v - 9, unsigned, at most 4.
        const __m128i shifted = _mm_sub_epi8(v, tab);
        const __m128i blank = _mm_cmpeq_epi8(_mm_max_epu8(shifted, four), four);
        return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, nul), _mm_cmpeq_epi8(v, space)), blank);
    };
    // 64 bytes a turn with one test, then where in them.
    for (; k + 64 <= n; k += 64) {
        const __m128i any = _mm_or_si128(_mm_or_si128(terminators(k), terminators(k + 16)),
                                         _mm_or_si128(terminators(k + 32), terminators(k + 48)));
        if (_mm_movemask_epi8(any) != 0) {
            break;
        }
    }
    for (; k + 16 <= n; k += 16) {
        const int mask = _mm_movemask_epi8(terminators(k));
        if (mask != 0) {
            return k + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        }
    }
#endif
    for (; k < n; ++k) {
        if (is_terminator(p[k])) {
            return k;
        }
    }
    return n;
}

// The bytes of the source, through two blocks read ahead: the directory walks forward through
// one while a long token's end is looked for in the other.
class cursor {
  public:
    explicit cursor(const byte_source& s) : source(s) {}

    bool failed() const { return read_failed; }

    // The bytes from offset that one block holds, at least one; nullptr at the end.
    const unsigned char* window(std::uint64_t offset, std::size_t& available) {
        if (source.memory) {
            if (offset >= source.size) {
                return nullptr;
            }
            available = static_cast<std::size_t>(
                std::min<std::uint64_t>(source.size - offset, std::uint64_t{1} << 30));
            return source.memory + offset;
        }
        for (int k = 0; k < 2; ++k) {
            const block& b = blocks[k];
            if (offset >= b.start && offset < b.start + b.length) {
                last = k;
                available = static_cast<std::size_t>(b.start + b.length - offset);
                return b.bytes.data() + (offset - b.start);
            }
        }
        return read_block(offset, available);
    }

    int byte_at(std::uint64_t offset) {
        std::size_t n = 0;
        const unsigned char* p = window(offset, n);
        return p ? *p : -1;
    }

    // n bytes from offset into out; false when the source ends first.
    bool read(std::uint64_t offset, unsigned char* out, std::size_t n) {
        while (n > 0) {
            std::size_t k = 0;
            const unsigned char* p = window(offset, k);
            if (!p) {
                return false;
            }
            k = std::min(k, n);
            std::memcpy(out, p, k);
            out += k;
            offset += k;
            n -= k;
        }
        return true;
    }

    // The first offset from offset that is not whitespace, or the end's.
    std::uint64_t first_non_blank(std::uint64_t offset) {
        std::size_t n = 0;
        while (const unsigned char* p = window(offset, n)) {
            for (std::size_t k = 0; k < n; ++k) {
                if (!is_blank(p[k])) {
                    return offset + k;
                }
            }
            offset += n;
        }
        return offset;
    }

    // The first offset from offset that holds 0x00 or whitespace, or the end's.
    std::uint64_t first_terminator(std::uint64_t offset) {
        std::size_t n = 0;
        while (const unsigned char* p = window(offset, n)) {
            const std::size_t k = find_terminator(p, n);
            if (k < n) {
                return offset + k;
            }
            offset += n;
        }
        return offset;
    }

  private:
    // What one read asks of a reading function.
    static constexpr std::size_t block_bytes = 64 * 1024;
    struct block {
        std::vector<unsigned char> bytes;
        std::uint64_t start = 0;
        std::size_t length = 0;
    };

    // Reads the block from offset into the block used less lately.
    const unsigned char* read_block(std::uint64_t offset, std::size_t& available) {
        // Past the end once seen: no further read to learn it again.
        if (read_failed || source.read == nullptr || offset >= end) {
            return nullptr;
        }
        last = 1 - last;
        block& b = blocks[last];
        b.bytes.resize(block_bytes);
        b.start = offset;
        const std::int64_t n = source.read(source.context, offset, b.bytes.data(), block_bytes);
        if (n < 0) {
            read_failed = true;
        }
        b.length = n > 0 ? static_cast<std::size_t>(n) : 0;
        if (!read_failed && b.length < block_bytes) {
            end = offset + b.length;
        }
        if (b.length == 0) {
            return nullptr;
        }
        available = b.length;
        return b.bytes.data();
    }

    const byte_source& source;
    block blocks[2];
    int last = 0;
    bool read_failed = false;
    std::uint64_t end = UINT64_MAX; // the end of the source, once a read has met it
};

// The end of the last token looked for, so that an entry starting inside that token (a long
// token overlaps the entries after it) costs no second search: every byte of [start, end)
// holds neither 0x00 nor whitespace, and end is a terminator or the end.
struct token_end {
    std::uint64_t start = 1;
    std::uint64_t end = 0;
};

name_token read_token(cursor& c, std::uint64_t from, token_end& last) {
    name_token t;
    const std::uint64_t first = c.first_non_blank(from);
    const int first_byte = c.byte_at(first);
    if (first_byte < 0) {
        return t;
    }
    t.found = true;
    t.blanks = first - from;
    // The first byte is taken whatever it is, 0x00 included; such a token reads as empty but
    // still runs on to the next terminator.
    const std::uint64_t next = first + 1;
    if (!(last.start <= next && next <= last.end)) {
        last = {next, c.first_terminator(next)};
    }
    t.taken = last.end - first;
    t.length = first_byte == 0 ? 0 : t.taken;
    t.terminator = c.byte_at(last.end);
    const std::size_t kept =
        static_cast<std::size_t>(std::min<std::uint64_t>(t.taken, kept_name_bytes - 1));
    unsigned char bytes[kept_name_bytes] = {};
    c.read(first, bytes, kept);
    std::memcpy(t.name, bytes, kept);
    t.name[kept] = '\0';
    return t;
}

// Reads the entry whose token is searched for from position into e and layout; false when the
// source ends first.
bool read_entry(cursor& c, std::uint64_t position, token_end& last, entry& e,
                entry_layout& layout) {
    const name_token t = read_token(c, position, last);
    if (!t.found) {
        return false;
    }
    layout.blanks = t.blanks;
    layout.token_start = position + t.blanks;
    layout.name_length = t.length;
    layout.terminator = static_cast<unsigned char>(t.terminator);
    // After the terminator, a move by 12 - L, relative to where the token ended: the fixed
    // fields are found at T+13 even when a long token ran over them. A token that begins with
    // 0x00 has L = 0, so its fields lie 13 bytes past its terminator.
    layout.fields_start = layout.token_start + t.taken - t.length;
    // T+13 .. T+21: the ignored byte, the offset, the skipped byte and the three read last.
    // Every byte before them is there when they are.
    unsigned char fields[entry_bytes - name_field_bytes];
    if (!c.read(layout.fields_start + name_field_bytes, fields, sizeof fields)) {
        return false;
    }
    // Filler after the terminator, where the name is short enough to leave some.
    const std::uint64_t terminator_at = layout.token_start + t.taken;
    for (std::uint64_t p = terminator_at + 1; p < layout.fields_start + name_field_bytes; ++p) {
        layout.filler = layout.filler || c.byte_at(p) != 0;
    }
    e = entry{};
    std::memcpy(e.name, t.name, kept_name_bytes);
    e.offset = read_le32(fields + 1);
    layout.ignored[0] = fields[0];
    layout.ignored[1] = fields[offset_read_bytes];
    std::memcpy(layout.ignored + 2, fields + offset_read_bytes + skipped_after_offset,
                tail_read_bytes);
    return true;
}

} // namespace

name_token read_name_token(const byte_source& source, std::uint64_t from) {
    cursor c(source);
    token_end last;
    return read_token(c, from, last);
}

directory_status read_directory(const byte_source& source, int& counted,
                                std::vector<entry>& entries, std::vector<entry_layout>* layouts) {
    cursor c(source);
    entries.clear();
    if (layouts) {
        layouts->clear();
    }
    counted = 0;
    const auto cut = [&] {
        return c.failed() ? directory_status::failed : directory_status::truncated;
    };
    unsigned char count[count_bytes];
    if (!c.read(0, count, count_bytes)) {
        return cut();
    }
    counted = count[0] + 256 * count[1];
    // Room for the entries that the file's size leaves room for, not for the count it claims.
    entries.reserve(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(counted), source.size / entry_bytes));
    token_end last;
    std::uint64_t position = count_bytes;
    for (int i = 0; i < counted; ++i) {
        entry e;
        entry_layout layout;
        if (!read_entry(c, position, last, e, layout)) {
            return cut();
        }
        position = layout.fields_start + entry_bytes;
        entries.push_back(e);
        if (layouts) {
            layouts->push_back(layout);
        }
    }
    return c.failed() ? directory_status::failed : directory_status::read;
}

bool is_sentinel(const entry& e) {
    return std::strcmp(e.name, sentinel_name) == 0;
}

} // namespace libsheaf
