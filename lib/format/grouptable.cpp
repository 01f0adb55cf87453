#include "format/grouptable.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

std::uint32_t lirele32(const unsigned char* octets) {
    return static_cast<std::uint32_t>(octets[0]) | static_cast<std::uint32_t>(octets[1]) << 8 |
           static_cast<std::uint32_t>(octets[2]) << 16 |
           static_cast<std::uint32_t>(octets[3]) << 24;
}

bool terminateur(unsigned char c) {
    return c == 0 || is_blank(c);
}

// The bytes of the source, through two blocks read ahead: the directory walks forward through
// one while a long token's end is looked for in the other.
class curseur {
  public:
    explicit curseur(const byte_source& s) : source(s) {}

    bool enerreur() const { return erreur; }

    // The bytes from pos that one block holds, at least one; nullptr at the end.
    const unsigned char* fenetre(std::uint64_t pos, std::size_t& disponibles) {
        if (source.memory) {
            if (pos >= source.size) {
                return nullptr;
            }
            disponibles = static_cast<std::size_t>(
                std::min<std::uint64_t>(source.size - pos, std::uint64_t{1} << 30));
            return source.memory + pos;
        }
        for (int k = 0; k < 2; ++k) {
            bloc& b = blocs[k];
            if (pos >= b.debut && pos < b.debut + b.lus) {
                dernier = k;
                disponibles = static_cast<std::size_t>(b.debut + b.lus - pos);
                return b.octets.data() + (pos - b.debut);
            }
        }
        // Past the end once seen: no further read to learn it again.
        if (erreur || source.read == nullptr || pos >= fin) {
            return nullptr;
        }
        dernier = 1 - dernier;
        bloc& b = blocs[dernier];
        b.octets.resize(taillebloc);
        b.debut = pos;
        const std::int64_t lus = source.read(source.context, pos, b.octets.data(), taillebloc);
        if (lus < 0) {
            erreur = true;
        }
        b.lus = lus > 0 ? static_cast<std::size_t>(lus) : 0;
        if (!erreur && b.lus < taillebloc) {
            fin = pos + b.lus;
        }
        if (b.lus == 0) {
            return nullptr;
        }
        disponibles = b.lus;
        return b.octets.data();
    }

    int octet(std::uint64_t pos) {
        std::size_t n = 0;
        const unsigned char* p = fenetre(pos, n);
        return p ? *p : -1;
    }

    // n bytes from pos into out; false when the source ends first.
    bool lis(std::uint64_t pos, unsigned char* out, std::size_t n) {
        while (n > 0) {
            std::size_t k = 0;
            const unsigned char* p = fenetre(pos, k);
            if (!p) {
                return false;
            }
            k = std::min(k, n);
            std::memcpy(out, p, k);
            out += k;
            pos += k;
            n -= k;
        }
        return true;
    }

    // The first position from pos that is not whitespace, or the end's.
    std::uint64_t premiernonblanc(std::uint64_t pos) {
        std::size_t n = 0;
        while (const unsigned char* p = fenetre(pos, n)) {
            for (std::size_t k = 0; k < n; ++k) {
                if (!is_blank(p[k])) {
                    return pos + k;
                }
            }
            pos += n;
        }
        return pos;
    }

    // The first position from pos that holds 0x00 or whitespace, or the end's.
    std::uint64_t premierterminateur(std::uint64_t pos) {
        std::size_t n = 0;
        while (const unsigned char* p = fenetre(pos, n)) {
            const std::size_t k = cherche(p, n);
            if (k < n) {
                return pos + k;
            }
            pos += n;
        }
        return pos;
    }

  private:
    static constexpr std::size_t taillebloc = 64 * 1024;
    struct bloc {
        std::vector<unsigned char> octets;
        std::uint64_t debut = 0;
        std::size_t lus = 0;
    };

    // The first terminator among n bytes, or n. A file of a single token megabytes long is
    // read at the speed of the memory, sixteen bytes at a time where the processor can.
    static std::size_t cherche(const unsigned char* p, std::size_t n) {
        std::size_t k = 0;
#if defined(__SSE2__)
        const __m128i nul = _mm_setzero_si128();
        const __m128i espace = _mm_set1_epi8(0x20);
        const __m128i neuf = _mm_set1_epi8(0x09);
        const __m128i quatre = _mm_set1_epi8(0x04);
        // The terminators among 16 bytes, as a vector of 0xFF where one stands.
        const auto termine = [&](std::size_t depuis) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + depuis));
            // 0x09 to 0x0D: v - 9, unsigned, at most 4.
            const __m128i decale = _mm_sub_epi8(v, neuf);
            const __m128i controle = _mm_cmpeq_epi8(_mm_max_epu8(decale, quatre), quatre);
            return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, nul), _mm_cmpeq_epi8(v, espace)),
                                controle);
        };
        // 64 bytes a turn with one test, then where in them.
        for (; k + 64 <= n; k += 64) {
            const __m128i tous = _mm_or_si128(_mm_or_si128(termine(k), termine(k + 16)),
                                              _mm_or_si128(termine(k + 32), termine(k + 48)));
            if (_mm_movemask_epi8(tous) != 0) {
                break;
            }
        }
        for (; k + 16 <= n; k += 16) {
            const int masque = _mm_movemask_epi8(termine(k));
            if (masque != 0) {
                return k + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(masque)));
            }
        }
#endif
        for (; k < n; ++k) {
            if (terminateur(p[k])) {
                return k;
            }
        }
        return n;
    }

    const byte_source& source;
    bloc blocs[2];
    int dernier = 0;
    bool erreur = false;
    std::uint64_t fin = UINT64_MAX; // the end of the source, once a read has met it
};

// The end of the last token looked for, so that an entry starting inside that token (a long
// token overlaps the entries after it) costs no second search: every byte of [debut, fin)
// holds neither 0x00 nor whitespace, and fin is a terminator or the end.
struct finjeton {
    std::uint64_t debut = 1;
    std::uint64_t fin = 0;
};

name_token lisjeton(curseur& c, std::uint64_t depuis, finjeton& memoire) {
    name_token j;
    const std::uint64_t premier = c.premiernonblanc(depuis);
    const int octet = c.octet(premier);
    if (octet < 0) {
        return j;
    }
    j.trouve = true;
    j.blancs = premier - depuis;
    // The first byte is taken whatever it is, 0x00 included; such a token reads as empty but
    // still runs on to the next terminator.
    const std::uint64_t suite = premier + 1;
    if (!(memoire.debut <= suite && suite <= memoire.fin)) {
        memoire = {suite, c.premierterminateur(suite)};
    }
    const std::uint64_t fin = memoire.fin;
    j.pris = fin - premier;
    j.longueur = octet == 0 ? 0 : j.pris;
    j.terminateur = c.octet(fin);
    const std::size_t garde =
        static_cast<std::size_t>(std::min<std::uint64_t>(j.pris, kept_name_bytes - 1));
    unsigned char octets[kept_name_bytes] = {};
    c.lis(premier, octets, garde);
    std::memcpy(j.nom, octets, garde);
    j.nom[garde] = '\0';
    return j;
}

} // namespace

name_token read_name_token(const byte_source& source, std::uint64_t depuis) {
    curseur c(source);
    finjeton memoire;
    return lisjeton(c, depuis, memoire);
}

directory_status read_directory(const byte_source& source, int& counted,
                                std::vector<entry>& entries, std::vector<entry_layout>* releves) {
    curseur c(source);
    entries.clear();
    if (releves) {
        releves->clear();
    }
    counted = 0;
    const auto coupe = [&] {
        return c.enerreur() ? directory_status::failed : directory_status::truncated;
    };
    unsigned char buffer[20];
    if (!c.lis(0, buffer, count_bytes)) {
        return coupe();
    }
    counted = buffer[0] + 256 * buffer[1];
    // Room for the entries that the file's size leaves room for, not for the count it claims.
    entries.reserve(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(counted), source.size / entry_bytes));

    finjeton memoire;
    std::uint64_t position = count_bytes;
    for (int i = 0; i < counted; ++i) {
        const name_token j = lisjeton(c, position, memoire);
        if (!j.trouve) {
            return coupe();
        }
        entry_layout r;
        r.blancs = j.blancs;
        r.debut = position + j.blancs;
        r.longueur = j.longueur;
        r.terminateur = static_cast<unsigned char>(j.terminateur);
        // After the terminator, a move by 12 - L, relative to where the token ended: the
        // fixed fields are found at T+13 even when a long token ran over them. A token that
        // begins with 0x00 has L = 0, so its fields lie 13 bytes past its terminator.
        r.champs = r.debut + j.pris - j.longueur;
        // T+13 .. T+21: the ignored byte, the offset, the skipped byte and the three read last.
        // Every byte before them is there when they are.
        unsigned char champs[entry_bytes - name_field_bytes];
        if (!c.lis(r.champs + name_field_bytes, champs, sizeof champs)) {
            return coupe();
        }
        // Filler after the terminator, where the name is short enough to leave some.
        const std::uint64_t finjeton = r.debut + j.pris;
        for (std::uint64_t p = finjeton + 1; p < r.champs + name_field_bytes; ++p) {
            r.remplissage = r.remplissage || c.octet(p) != 0;
        }
        entry entree{};
        std::memcpy(entree.name, j.nom, kept_name_bytes);
        entree.offset = lirele32(champs + 1);
        r.ignores[0] = champs[0];
        r.ignores[1] = champs[offset_read_bytes];
        std::memcpy(r.ignores + 2, champs + offset_read_bytes + skipped_after_offset,
                    tail_read_bytes);
        position = r.champs + entry_bytes;
        entries.push_back(entree);
        if (releves) {
            releves->push_back(r);
        }
    }
    return c.enerreur() ? directory_status::failed : directory_status::read;
}

bool is_blank(int c) {
    return c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x20;
}

bool is_sentinel(const entry& entree) {
    return std::strcmp(entree.name, sentinel_name) == 0;
}
