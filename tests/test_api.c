/* The public interface from C, as other programs will call it: archives built as bytes in the
 * test, every field of every member, sheaf_read at every offset class, the extraction's events,
 * the check's findings and codes, the writer's archive byte for byte, a discarded change
 * leaving the archive as it was, and the statuses. Prints one line a failed check and the
 * "N passed, N failed" summary. Works in the folder given, which it clears of what it writes. */
#include "sheaf.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include <direct.h>
#include <windows.h>
#define mkdir(chemin, mode) _mkdir(chemin)
#define chdir _chdir
#define rmdir _rmdir
#else
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

static int passed, failed;

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (cond) {                                                                                \
            ++passed;                                                                              \
        } else {                                                                                   \
            ++failed;                                                                              \
            printf("FAILED %s:%d: %s\n", __FILE__, __LINE__, #cond);                               \
        }                                                                                          \
    } while (0)

/* ---- Archives as bytes ---- */

typedef struct {
    unsigned char octets[4096];
    size_t taille;
} archive_t;

static void le16(archive_t* a, unsigned v) {
    a->octets[a->taille++] = (unsigned char)(v & 0xFF);
    a->octets[a->taille++] = (unsigned char)(v >> 8);
}

/* One 22-byte entry: the name padded with 0x00 to 13 bytes, a zero, the offset, four zeros. */
static void entree(archive_t* a, const char* nom, uint32_t posi) {
    unsigned char* e = a->octets + a->taille;
    memset(e, 0, 22);
    memcpy(e, nom, strlen(nom));
    for (int k = 0; k < 4; ++k) {
        e[14 + k] = (unsigned char)(posi >> (8 * k));
    }
    a->taille += 22;
}

static void donnees(archive_t* a, const char* octets, size_t n) {
    memcpy(a->octets + a->taille, octets, n);
    a->taille += n;
}

/* A well-formed archive of the members named noms holding contenus, in order. */
static archive_t groupe(int n, const char* const* noms, const char* const* contenus) {
    archive_t a;
    a.taille = 0;
    le16(&a, (unsigned)n + 1);
    uint32_t posi = 2 + 22 * ((uint32_t)n + 1);
    for (int i = 0; i < n; ++i) {
        entree(&a, noms[i], posi);
        posi += (uint32_t)strlen(contenus[i]);
    }
    entree(&a, "!SENTINEL!", posi);
    for (int i = 0; i < n; ++i) {
        donnees(&a, contenus[i], strlen(contenus[i]));
    }
    return a;
}

static void ecris(const char* chemin, const void* octets, size_t n) {
    FILE* f = fopen(chemin, "wb");
    fwrite(octets, 1, n, f);
    fclose(f);
}

static size_t lis(const char* chemin, unsigned char* octets, size_t n) {
    FILE* f = fopen(chemin, "rb");
    if (!f) {
        return (size_t)-1;
    }
    size_t k = fread(octets, 1, n, f);
    fclose(f);
    return k;
}

/* ---- Members: fields and reads ---- */

typedef struct {
    const char* nom;
    uint32_t entry, offset, size, present;
} attendu_t;

static void members(void) {
    const char* noms[] = {"a.txt", "vide", "b.bin"};
    const char* contenus[] = {"hello", "", "0123456789"};
    archive_t a = groupe(3, noms, contenus);
    a.taille -= 4; /* b.bin cut: 6 of its 10 bytes */
    const attendu_t table[] = {
        {"a.txt", 0, 90, 5, 5}, {"vide", 1, 95, 0, 0}, {"b.bin", 2, 95, 10, 6}};
    sheaf* s = NULL;
    /* No descriptor at all: EBADF, as the system says it, on every platform. */
    errno = 0;
    CHECK(sheaf_open_fd(-1, &s) == SHEAF_ESYSTEM && errno == EBADF && s == NULL);
    CHECK(sheaf_open_memory(a.octets, a.taille, &s) == SHEAF_OK);
    CHECK(sheaf_count(s) == 3);
    for (size_t i = 0; i < 3; ++i) {
        sheaf_member m;
        CHECK(sheaf_member_at(s, i, &m) == SHEAF_OK);
        CHECK(strcmp(m.name, table[i].nom) == 0);
        CHECK(m.entry == table[i].entry && m.offset == table[i].offset);
        CHECK(m.size == table[i].size && m.present == table[i].present && m.refused == 0);
    }
    sheaf_member m;
    CHECK(sheaf_member_at(s, 3, &m) == SHEAF_EINVAL);
    size_t index = 99;
    CHECK(sheaf_find(s, "b.bin", &index) == SHEAF_OK && index == 2);
    CHECK(sheaf_find(s, "B.BIN", &index) == SHEAF_ENOTFOUND);

    /* Reads: start, middle, end, past the end, and a cut member. */
    struct {
        size_t index;
        uint64_t pos;
        size_t n;
        int64_t lus;
        const char* octets;
    } lectures[] = {{0, 0, 100, 5, "hello"},  {0, 2, 2, 2, "ll"}, {0, 4, 10, 1, "o"},
                    {0, 5, 10, 0, ""},        {0, 99, 10, 0, ""}, {1, 0, 10, 0, ""},
                    {2, 0, 100, 6, "012345"}, {2, 6, 4, 0, ""}};
    for (size_t k = 0; k < sizeof lectures / sizeof lectures[0]; ++k) {
        char tampon[128];
        const int64_t n = sheaf_read(s, lectures[k].index, lectures[k].pos, tampon, lectures[k].n);
        CHECK(n == lectures[k].lus);
        CHECK(n < 0 || memcmp(tampon, lectures[k].octets, (size_t)n) == 0);
    }
    char un;
    CHECK(sheaf_read(s, 3, 0, &un, 1) == SHEAF_EINVAL);
    sheaf_info info;
    sheaf_info_of(s, &info);
    CHECK(info.entries == 4 && info.counted == 3 && info.total == 15 && info.file_size == a.taille);
    sheaf_close(s);

    /* A refused name, and a file cut in its directory. */
    const char* noms2[] = {"../up"};
    const char* contenus2[] = {"x"};
    archive_t b = groupe(1, noms2, contenus2);
    CHECK(sheaf_open_memory(b.octets, b.taille, &s) == SHEAF_OK);
    CHECK(sheaf_member_at(s, 0, &m) == SHEAF_OK && m.refused != 0);
    sheaf_close(s);
    CHECK(sheaf_open_memory(b.octets, 30, &s) == SHEAF_ETRUNCATED && s == NULL);
    CHECK(sheaf_open("absent.grp", &s) == SHEAF_ESYSTEM && errno == ENOENT);
    CHECK(sheaf_open(".", &s) == SHEAF_EINVAL);
}

/* ---- Extraction's events ---- */

typedef struct {
    int genres[16];
    int n;
} journal_t;

static int note(const sheaf_event* e, void* contexte) {
    journal_t* j = (journal_t*)contexte;
    if (j->n < 16) {
        j->genres[j->n++] = e->kind;
    }
    return 0;
}

static int arrete(const sheaf_event* e, void* contexte) {
    (void)contexte;
    return e->kind == SHEAF_EVENT_START;
}

static void extraction(void) {
    const char* noms[] = {"a", "../b", "c"};
    const char* contenus[] = {"AA", "BB", "CCCC"};
    archive_t a = groupe(3, noms, contenus);
    a.taille -= 1; /* c cut */
    sheaf* s = NULL;
    CHECK(sheaf_open_memory(a.octets, a.taille, &s) == SHEAF_OK);
    mkdir("out", 0777);
    sheaf_extract_options o;
    memset(&o, 0, sizeof o);
    o.directory = "out";
    journal_t j = {{0}, 0};
    CHECK(sheaf_extract(s, &o, note, &j) == SHEAF_ENAME);
    const int attendu[] = {SHEAF_EVENT_START, SHEAF_EVENT_WRITTEN, SHEAF_EVENT_REFUSED,
                           SHEAF_EVENT_START, SHEAF_EVENT_TRUNCATED};
    CHECK(j.n == 5);
    for (int k = 0; k < 5 && k < j.n; ++k) {
        CHECK(j.genres[k] == attendu[k]);
    }
    unsigned char octets[16];
    CHECK(lis("out/a", octets, sizeof octets) == 2 && memcmp(octets, "AA", 2) == 0);
    CHECK(lis("out/c", octets, sizeof octets) == 3);
    CHECK(lis("b", octets, sizeof octets) == (size_t)-1);

    /* Keep, then the chosen members only, then a stop. */
    const size_t premier = 0;
    o.members = &premier;
    o.nmembers = 1;
    o.flags = SHEAF_KEEP;
    j.n = 0;
    CHECK(sheaf_extract(s, &o, note, &j) == SHEAF_EEXIST);
    CHECK(j.n == 1 && j.genres[0] == SHEAF_EVENT_KEPT);
    o.flags = 0;
    remove("out/a");
    CHECK(sheaf_extract(s, &o, arrete, NULL) == SHEAF_ESTOPPED);
    CHECK(lis("out/a", octets, sizeof octets) == (size_t)-1);
    o.directory = "absent";
    CHECK(sheaf_extract(s, &o, NULL, NULL) == SHEAF_ESYSTEM);
    sheaf_close(s);
}

/* ---- The check ---- */

typedef struct {
    int codes[16];
    int erreurs[16];
    int n;
} constats_t;

static int constat(const sheaf_finding* f, void* contexte) {
    constats_t* c = (constats_t*)contexte;
    if (c->n < 16) {
        c->codes[c->n] = f->code;
        c->erreurs[c->n++] = f->error;
    }
    return 0;
}

static void check(void) {
    struct {
        const char* nom;
        archive_t octets;
        int erreurs;
        int code; /* of the first finding, 0 for none */
    } table[4];
    const char* noms[] = {"a", "a"};
    const char* contenus[] = {"1", "2"};
    table[0].nom = "clean";
    table[0].octets = groupe(1, noms, contenus);
    table[0].erreurs = 0;
    table[0].code = 0;
    table[1].nom = "duplicate";
    table[1].octets = groupe(2, noms, contenus);
    table[1].erreurs = 1;
    table[1].code = SHEAF_FINDING_DUPLICATE;
    table[2].nom = "cut directory";
    table[2].octets = groupe(2, noms, contenus);
    table[2].octets.taille = 30;
    table[2].erreurs = 1;
    table[2].code = SHEAF_FINDING_CUT_DIRECTORY;
    table[3].nom = "cut count";
    table[3].octets.taille = 1;
    table[3].octets.octets[0] = 1;
    table[3].erreurs = 1;
    table[3].code = SHEAF_FINDING_CUT_COUNT;
    for (int k = 0; k < 4; ++k) {
        constats_t c;
        c.n = 0;
        const int n =
            sheaf_check_memory(table[k].octets.octets, table[k].octets.taille, constat, &c);
        if (n != table[k].erreurs) {
            printf("check %s: %d errors\n", table[k].nom, n);
        }
        CHECK(n == table[k].erreurs);
        CHECK(table[k].code == 0 ? c.n == 0 : (c.n > 0 && c.codes[0] == table[k].code));
    }
    CHECK(sheaf_check("absent.grp", NULL, NULL) == SHEAF_ESYSTEM);

    /* An open handle is checked as the file it opened, whatever its path holds now: the clean
     * row and the duplicate row, each replaced under its name by the other after the open. */
    for (int k = 0; k < 2; ++k) {
        sheaf* h = NULL;
        sheaf* m = NULL;
        ecris("h.grp", table[k].octets.octets, table[k].octets.taille);
        CHECK(sheaf_open("h.grp", &h) == SHEAF_OK);
        CHECK(sheaf_open_memory(table[k].octets.octets, table[k].octets.taille, &m) == SHEAF_OK);
#ifndef _WIN32
        ecris("h2.grp", table[1 - k].octets.octets, table[1 - k].octets.taille);
        CHECK(rename("h2.grp", "h.grp") == 0);
#endif
        constats_t c;
        c.n = 0;
        CHECK(sheaf_check_handle(h, constat, &c) == table[k].erreurs);
        CHECK(table[k].code == 0 ? c.n == 0 : (c.n > 0 && c.codes[0] == table[k].code));
        CHECK(sheaf_check_handle(m, NULL, NULL) == table[k].erreurs);
        sheaf_close(h);
        sheaf_close(m);
        remove("h.grp");
    }
    CHECK(sheaf_check_handle(NULL, NULL, NULL) == SHEAF_EINVAL);
}

/* ---- Files that are not group files, and members whose bytes overlap ---- */

typedef struct {
    int genres[16];
    int statuts[16];
    int n;
} refus_t;

static int noterefus(const sheaf_event* e, void* contexte) {
    refus_t* r = (refus_t*)contexte;
    if (r->n < 16) {
        r->genres[r->n] = e->kind;
        r->statuts[r->n++] = e->status;
    }
    return 0;
}

static void overlap(void) {
    /* No sentinel, and every offset past the end of the file: not a group file. */
    archive_t a;
    a.taille = 0;
    le16(&a, 3);
    entree(&a, "x", 0x41414141);
    entree(&a, "y", 0x41414142);
    entree(&a, "z", 0x41414143);
    sheaf* s = (sheaf*)&a;
    CHECK(sheaf_open_memory(a.octets, a.taille, &s) == SHEAF_ENOTGROUP && s == NULL);
    CHECK(strcmp(sheaf_strerror(SHEAF_ENOTGROUP), "not a group file") == 0);
    constats_t c;
    memset(&c, 0, sizeof c);
    CHECK(sheaf_check_memory(a.octets, a.taille, constat, &c) == 1);
    CHECK(c.n == 1 && c.codes[0] == SHEAF_FINDING_NOT_GROUP_PAST_END && c.erreurs[0]);
    /* Opened as unsheaf opens it, the handle checks as the path does. */
    ecris("ng.grp", a.octets, a.taille);
    CHECK(sheaf_open_any("ng.grp", &s) == SHEAF_OK);
    memset(&c, 0, sizeof c);
    CHECK(sheaf_check_handle(s, constat, &c) == 1);
    CHECK(c.n == 1 && c.codes[0] == SHEAF_FINDING_NOT_GROUP_PAST_END);
    sheaf_close(s);
    remove("ng.grp");

    /* p and q both at the first data byte, w's wrapped size between them; e of size 0 after. */
    a.taille = 0;
    le16(&a, 5);
    entree(&a, "p", 112);
    entree(&a, "w", 116);
    entree(&a, "q", 112);
    entree(&a, "e", 116);
    entree(&a, "!SENTINEL!", 116);
    donnees(&a, "1234", 4);
    CHECK(sheaf_open_memory(a.octets, a.taille, &s) == SHEAF_OK);
    mkdir("ov", 0777);
    sheaf_extract_options o;
    memset(&o, 0, sizeof o);
    o.directory = "ov";
    refus_t r = {{0}, {0}, 0};
    CHECK(sheaf_extract(s, &o, noterefus, &r) == SHEAF_EDAMAGED);
    CHECK(r.n == 5);
    CHECK(r.genres[0] == SHEAF_EVENT_REFUSED && r.statuts[0] == SHEAF_EDAMAGED);
    CHECK(r.genres[1] == SHEAF_EVENT_REFUSED && r.statuts[1] == SHEAF_ETOOBIG);
    CHECK(r.genres[2] == SHEAF_EVENT_REFUSED && r.statuts[2] == SHEAF_EDAMAGED);
    CHECK(r.genres[3] == SHEAF_EVENT_START && r.genres[4] == SHEAF_EVENT_WRITTEN);
    unsigned char octets[8];
    CHECK(lis("ov/p", octets, sizeof octets) == (size_t)-1);
    CHECK(lis("ov/e", octets, sizeof octets) == 0);
    o.flags = SHEAF_OVERLAP;
    CHECK(sheaf_extract(s, &o, NULL, NULL) == SHEAF_ETOOBIG);
    CHECK(lis("ov/p", octets, sizeof octets) == 4 && lis("ov/q", octets, sizeof octets) == 4);
    sheaf_close(s);

    /* The packer's empty members share their offsets with their neighbours: none overlaps. */
    const char* noms[] = {"v1", "v2", "d", "v3"};
    const char* contenus[] = {"", "", "data", ""};
    a = groupe(4, noms, contenus);
    CHECK(sheaf_open_memory(a.octets, a.taille, &s) == SHEAF_OK);
    o.flags = 0;
    CHECK(sheaf_extract(s, &o, NULL, NULL) == SHEAF_OK);
    CHECK(lis("ov/d", octets, sizeof octets) == 4 && lis("ov/v3", octets, sizeof octets) == 0);
    sheaf_close(s);
    const char* restes[] = {"ov/p", "ov/q", "ov/e", "ov/v1", "ov/v2", "ov/d", "ov/v3"};
    for (size_t k = 0; k < sizeof restes / sizeof restes[0]; ++k) {
        remove(restes[k]);
    }
    rmdir("ov");
}

/* ---- The writer ---- */

static void writer(void) {
    const char* noms[] = {"a", "b"};
    const char* contenus[] = {"11", "222"};
    archive_t avant = groupe(2, noms, contenus);
    ecris("w.grp", avant.octets, avant.taille);
    ecris("c", "3", 1);

    /* Discard: untouched. */
    sheaf_writer* w = NULL;
    CHECK(sheaf_edit("w.grp", 0, &w) == SHEAF_OK);
    CHECK(sheaf_add_memory(w, "z", "zz", 2) == SHEAF_OK);
    sheaf_discard(w);
    unsigned char octets[4096];
    CHECK(lis("w.grp", octets, sizeof octets) == avant.taille &&
          memcmp(octets, avant.octets, avant.taille) == 0);

    /* Replace a in place, add c, remove b: byte for byte what the builder makes. */
    CHECK(sheaf_edit("w.grp", 0, &w) == SHEAF_OK);
    CHECK(sheaf_add_memory(w, "a", "AAAA", 4) == SHEAF_OK);
    CHECK(sheaf_add_file(w, "c") == SHEAF_OK);
    CHECK(sheaf_remove(w, "b") == SHEAF_OK);
    CHECK(sheaf_remove(w, "b") == SHEAF_ENOTFOUND);
    CHECK(sheaf_add_memory(w, "a b", "", 0) == SHEAF_ENAME);
    CHECK(sheaf_add_memory(w, "C", "", 0) == SHEAF_EEXIST);
    CHECK(sheaf_add_file(w, "w.grp") == SHEAF_ESELF);
    CHECK(sheaf_add_file(w, "absent") == SHEAF_ESYSTEM && errno == ENOENT);
    CHECK(sheaf_writer_count(w) == 2 && sheaf_writer_total(w) == 5);
    journal_t j = {{0}, 0};
    CHECK(sheaf_commit(w, note, &j) == SHEAF_OK);
    CHECK(j.n == 3 && j.genres[0] == SHEAF_EVENT_REPLACED && j.genres[1] == SHEAF_EVENT_ADDED &&
          j.genres[2] == SHEAF_EVENT_REMOVED);
    const char* noms2[] = {"a", "c"};
    const char* contenus2[] = {"AAAA", "3"};
    archive_t apres = groupe(2, noms2, contenus2);
    CHECK(lis("w.grp", octets, sizeof octets) == apres.taille &&
          memcmp(octets, apres.octets, apres.taille) == 0);

    /* A damaged archive is not changed; create makes one; exclusive refuses an existing one. */
    ecris("d.grp", "\x01\x00", 2);
    CHECK(sheaf_edit("d.grp", 0, &w) == SHEAF_ETRUNCATED);
    const char* noms3[] = {"x", "x"};
    archive_t double_ = groupe(2, noms3, contenus);
    ecris("d.grp", double_.octets, double_.taille);
    CHECK(sheaf_edit("d.grp", 0, &w) == SHEAF_EDAMAGED && w == NULL);
    CHECK(sheaf_edit("absent.grp", 0, &w) == SHEAF_ESYSTEM);
    CHECK(sheaf_edit("w.grp", SHEAF_CREATE | SHEAF_EXCLUSIVE, &w) == SHEAF_EEXIST);
    CHECK(sheaf_edit("n.grp", SHEAF_CREATE | SHEAF_EXCLUSIVE, &w) == SHEAF_OK);
    CHECK(sheaf_add_memory(w, "a", "AAAA", 4) == SHEAF_OK);
    CHECK(sheaf_add_file(w, "c") == SHEAF_OK);
    CHECK(sheaf_commit(w, NULL, NULL) == SHEAF_OK);
    CHECK(lis("n.grp", octets, sizeof octets) == apres.taille &&
          memcmp(octets, apres.octets, apres.taille) == 0);
}

/* ---- An archive that shrinks once opened ---- */

typedef struct {
    int genres[16];
    int n;
    int status, error; /* of the last _FAILED event */
} echecs_t;

static int noteechec(const sheaf_event* e, void* contexte) {
    echecs_t* j = (echecs_t*)contexte;
    if (j->n < 16) {
        j->genres[j->n++] = e->kind;
    }
    if (e->kind == SHEAF_EVENT_FAILED) {
        j->status = e->status;
        j->error = e->error;
    }
    return 0;
}

#ifndef _WIN32
/* Members p (petit bytes) and g (gros bytes: past the size copied through a buffer). */
static long ecrispg(const char* chemin, uint32_t petit, uint32_t gros) {
    archive_t a;
    a.taille = 0;
    le16(&a, 3);
    entree(&a, "p", 2 + 22 * 3);
    entree(&a, "g", 2 + 22 * 3 + petit);
    entree(&a, "!SENTINEL!", 2 + 22 * 3 + petit + gros);
    FILE* f = fopen(chemin, "wb");
    fwrite(a.octets, 1, a.taille, f);
    for (uint32_t k = 0; k < petit + gros; ++k) {
        fputc(k < petit ? 'p' : 'g', f);
    }
    fclose(f);
    return (long)(a.taille + petit + gros);
}

static void shrink(void) {
    const uint32_t petit = 1000, gros = 200000;
    const long debut = 2 + 22 * 3;
    /* Reads: one call for the whole member, and a loop written to the member's present count,
     * which must end. */
    for (size_t index = 0; index < 2; ++index) {
        ecrispg("s.grp", petit, gros);
        sheaf* s = NULL;
        CHECK(sheaf_open("s.grp", &s) == SHEAF_OK);
        CHECK(truncate("s.grp", debut + petit / 2) == 0);
        sheaf_member m;
        CHECK(sheaf_member_at(s, index, &m) == SHEAF_OK && m.present == (index ? gros : petit));
        static char tampon[200000];
        errno = 0;
        CHECK(sheaf_read(s, index, 0, tampon, sizeof tampon) == SHEAF_ESYSTEM && errno == EIO);
        uint64_t pos = 0;
        int64_t n = 0;
        for (int tours = 0; tours < 1000 && pos < m.present; ++tours) {
            n = sheaf_read(s, index, pos, tampon, 64);
            if (n <= 0) {
                break;
            }
            pos += (uint64_t)n;
        }
        CHECK(n == SHEAF_ESYSTEM && errno == EIO);
        sheaf_close(s);
    }

    /* Extraction: into a file aside, in place, to a descriptor; a member cut as the file was
     * opened is still written as far as it goes (_TRUNCATED), one that came up short since is
     * a failure and leaves no file. */
    const struct {
        int flags;
        size_t index;
        const char* fichier;
    } cas[] = {{0, 0, "out/p"},
               {0, 1, "out/g"},
               {SHEAF_IN_PLACE, 0, "out/p"},
               {SHEAF_IN_PLACE, 1, "out/g"},
               {SHEAF_TO_FD, 0, NULL},
               {SHEAF_TO_FD, 1, NULL}};
    for (size_t k = 0; k < sizeof cas / sizeof cas[0]; ++k) {
        ecrispg("s.grp", petit, gros);
        remove("out/p");
        remove("out/g");
        sheaf* s = NULL;
        CHECK(sheaf_open("s.grp", &s) == SHEAF_OK);
        CHECK(truncate("s.grp", debut + petit / 2) == 0);
        sheaf_extract_options o;
        memset(&o, 0, sizeof o);
        o.directory = "out";
        o.members = &cas[k].index;
        o.nmembers = 1;
        o.flags = cas[k].flags;
        FILE* sortie = tmpfile();
        o.fd = fileno(sortie);
        echecs_t j = {{0}, 0, 0, 0};
        const int status = sheaf_extract(s, &o, noteechec, &j);
        if (status != SHEAF_ESYSTEM) {
            printf("shrink: extraction %zu gives %d\n", k, status);
        }
        CHECK(status == SHEAF_ESYSTEM);
        CHECK(j.n == 2 && j.genres[0] == SHEAF_EVENT_START && j.genres[1] == SHEAF_EVENT_FAILED);
        CHECK(j.status == SHEAF_ESYSTEM && j.error == EIO);
        unsigned char octets[16];
        CHECK(cas[k].fichier == NULL || lis(cas[k].fichier, octets, sizeof octets) == (size_t)-1);
        fclose(sortie);
        sheaf_close(s);
    }

    /* A commit that copies the unchanged members of an archive cut meanwhile (another program
     * ignoring the lock) fails, and leaves the archive as it was. */
    const long coupes[] = {debut + petit / 2, debut + petit + 10};
    for (size_t k = 0; k < 2; ++k) {
        ecrispg("s.grp", petit, gros);
        sheaf_writer* w = NULL;
        CHECK(sheaf_edit("s.grp", 0, &w) == SHEAF_OK);
        CHECK(sheaf_add_memory(w, "z", "zz", 2) == SHEAF_OK);
        CHECK(truncate("s.grp", coupes[k]) == 0);
        errno = 0;
        CHECK(sheaf_commit(w, NULL, NULL) == SHEAF_ESYSTEM && errno == EIO);
        struct stat etat;
        CHECK(stat("s.grp", &etat) == 0 && etat.st_size == coupes[k]);
    }
    remove("s.grp");
}
#endif

/* ---- What the writer refuses at the add, and at the commit ---- */

static void limits(void) {
    /* Sizes that would wrap the total, or pass 2^32 - 1 bytes of data; the bytes are never
     * read. */
    const size_t tailles[] = {SIZE_MAX, SIZE_MAX - 20, (size_t)0xFFFFFFFFu,
                              (size_t)0xFFFFFFFFu - 2 - 22 * 2 + 1};
    for (size_t k = 0; k < sizeof tailles / sizeof tailles[0]; ++k) {
        sheaf_writer* w = NULL;
        CHECK(sheaf_edit("l.grp", SHEAF_CREATE, &w) == SHEAF_OK);
        const int status = sheaf_add_memory(w, "big", "x", tailles[k]);
        if (status != SHEAF_ETOOBIG) {
            printf("limits: %zu bytes give %d\n", tailles[k], status);
        }
        CHECK(status == SHEAF_ETOOBIG);
        CHECK(sheaf_writer_count(w) == 0 && sheaf_writer_total(w) == 0);
        /* What fits still goes in after a refusal. */
        CHECK(sheaf_add_memory(w, "small", "x", 1) == SHEAF_OK);
        CHECK(sheaf_add_memory(w, "big", "x", tailles[k]) == SHEAF_ETOOBIG);
        CHECK(sheaf_writer_count(w) == 1 && sheaf_writer_total(w) == 1);
        sheaf_discard(w);
    }

    /* A file put in place of one added, before the commit: refused with its _FAILED event,
     * small or large, of its size or not; nothing is written. */
    const struct {
        size_t taille, nouvelle;
    } remplacements[] = {{10, 10}, {10, 11}, {100000, 100000}, {100000, 99999}};
    static char octets[100001];
    memset(octets, 'o', sizeof octets);
    for (size_t k = 0; k < sizeof remplacements / sizeof remplacements[0]; ++k) {
        remove("r.grp");
        ecris("r", octets, remplacements[k].taille);
        sheaf_writer* w = NULL;
        CHECK(sheaf_edit("r.grp", SHEAF_CREATE, &w) == SHEAF_OK);
        CHECK(sheaf_add_file(w, "r") == SHEAF_OK);
        /* Written beside it first, so that it cannot reuse the old file's number. */
        ecris("r.new", octets, remplacements[k].nouvelle);
#ifdef _WIN32
        remove("r");
#endif
        CHECK(rename("r.new", "r") == 0);
        echecs_t j = {{0}, 0, 0, 0};
        const int status = sheaf_commit(w, noteechec, &j);
        if (status != SHEAF_EINVAL) {
            printf("limits: replaced file of %zu bytes gives %d\n", remplacements[k].taille,
                   status);
        }
        CHECK(status == SHEAF_EINVAL);
        CHECK(j.n == 1 && j.genres[0] == SHEAF_EVENT_FAILED && j.status == SHEAF_EINVAL);
        unsigned char un[1];
        CHECK(lis("r.grp", un, 1) == (size_t)-1);
    }
#ifndef _WIN32
    /* The same file, its bytes written anew under the lock of nothing: as a file deleted and
     * made again under its name, which may get the old one's number, it is another file now.
     * Written again until the system shows a new change time, which a coarse clock may not. */
    const size_t anew[] = {10, 100000};
    for (size_t k = 0; k < sizeof anew / sizeof anew[0]; ++k) {
        remove("r.grp");
        ecris("r", octets, anew[k]);
        struct stat avant;
        CHECK(stat("r", &avant) == 0);
        sheaf_writer* w = NULL;
        CHECK(sheaf_edit("r.grp", SHEAF_CREATE, &w) == SHEAF_OK);
        CHECK(sheaf_add_file(w, "r") == SHEAF_OK);
        struct stat apres;
        memset(octets, 'n', anew[k]);
        do {
            ecris("r", octets, anew[k]);
            CHECK(stat("r", &apres) == 0);
        } while (apres.st_ctim.tv_sec == avant.st_ctim.tv_sec &&
                 apres.st_ctim.tv_nsec == avant.st_ctim.tv_nsec && usleep(1000) == 0);
        echecs_t j = {{0}, 0, 0, 0};
        CHECK(sheaf_commit(w, noteechec, &j) == SHEAF_EINVAL);
        CHECK(j.n == 1 && j.genres[0] == SHEAF_EVENT_FAILED && j.status == SHEAF_EINVAL);
        unsigned char un[1];
        CHECK(lis("r.grp", un, 1) == (size_t)-1);
        memset(octets, 'o', sizeof octets);
    }
#endif
    remove("r");

    /* Two exclusive creations of one absent archive at once: the second to commit finds the
     * first's archive there, keeps it and gets SHEAF_EEXIST; so does one that finds a file
     * another program put there. */
    remove("x.grp");
    sheaf_writer* premier = NULL;
    sheaf_writer* second = NULL;
    CHECK(sheaf_edit("x.grp", SHEAF_CREATE | SHEAF_EXCLUSIVE, &premier) == SHEAF_OK);
    CHECK(sheaf_edit("x.grp", SHEAF_CREATE | SHEAF_EXCLUSIVE, &second) == SHEAF_OK);
    CHECK(sheaf_add_memory(premier, "a", "first", 5) == SHEAF_OK);
    CHECK(sheaf_add_memory(second, "b", "second", 6) == SHEAF_OK);
    CHECK(sheaf_commit(premier, NULL, NULL) == SHEAF_OK);
    journal_t j = {{0}, 0};
    CHECK(sheaf_commit(second, note, &j) == SHEAF_EEXIST && j.n == 0);
    const char* noms[] = {"a"};
    const char* contenus[] = {"first"};
    archive_t gagnant = groupe(1, noms, contenus);
    unsigned char lu[4096];
    CHECK(lis("x.grp", lu, sizeof lu) == gagnant.taille &&
          memcmp(lu, gagnant.octets, gagnant.taille) == 0);
    remove("x.grp");
    CHECK(sheaf_edit("x.grp", SHEAF_CREATE | SHEAF_EXCLUSIVE, &second) == SHEAF_OK);
    CHECK(sheaf_add_memory(second, "b", "second", 6) == SHEAF_OK);
    ecris("x.grp", "other", 5);
    CHECK(sheaf_commit(second, NULL, NULL) == SHEAF_EEXIST);
    CHECK(lis("x.grp", lu, sizeof lu) == 5 && memcmp(lu, "other", 5) == 0);
    /* Without SHEAF_EXCLUSIVE the new archive takes the place of what came. */
    remove("x.grp");
    CHECK(sheaf_edit("x.grp", SHEAF_CREATE, &second) == SHEAF_OK);
    CHECK(sheaf_add_memory(second, "a", "first", 5) == SHEAF_OK);
    ecris("x.grp", "other", 5);
    CHECK(sheaf_commit(second, NULL, NULL) == SHEAF_OK);
    CHECK(lis("x.grp", lu, sizeof lu) == gagnant.taille &&
          memcmp(lu, gagnant.octets, gagnant.taille) == 0);
    remove("x.grp");
    remove("l.grp");
}

/* ---- A wait for the lock that a stop flag ends ---- */

#ifndef _WIN32
static volatile sig_atomic_t arret_demande;
static volatile sig_atomic_t alarmes;

/* The first alarm asks to stop; a second means the wait did not end, and ends the test. */
static void suralarme(int numero) {
    (void)numero;
    if (++alarmes > 1) {
        _exit(3);
    }
    arret_demande = 1;
    alarm(5);
}
#endif

static void stop(void) {
    const char* noms[] = {"a"};
    const char* contenus[] = {"1"};
    archive_t a = groupe(1, noms, contenus);
    ecris("t.grp", a.octets, a.taille);
    volatile sig_atomic_t leve = 1;
    sheaf_writer* w = NULL;
    CHECK(sheaf_edit_stop_on("t.grp", 0, &leve, &w) == SHEAF_ESTOPPED && w == NULL);
    /* The flag already set stops a creation too, where there is nothing to wait for. */
    remove("absent.grp");
    CHECK(sheaf_edit_stop_on("absent.grp", SHEAF_CREATE, &leve, &w) == SHEAF_ESTOPPED && w == NULL);
    CHECK(sheaf_edit_stop_on("absent.grp", SHEAF_CREATE | SHEAF_EXCLUSIVE, &leve, &w) ==
              SHEAF_ESTOPPED &&
          w == NULL);
    volatile sig_atomic_t baisse = 0;
    CHECK(sheaf_edit_stop_on("t.grp", 0, &baisse, &w) == SHEAF_OK);
    CHECK(sheaf_add_memory(w, "b", "2", 1) == SHEAF_OK);
    sheaf_writer* autre = NULL;
    CHECK(sheaf_edit_stop_on("t.grp", SHEAF_NO_WAIT, &baisse, &autre) == SHEAF_EBUSY);
#ifndef _WIN32
    /* Another change holds the lock: the wait ends when the flag is set, nothing changed. */
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = suralarme;
    sigaction(SIGALRM, &action, NULL);
    const int modes[] = {0, SHEAF_CREATE};
    for (size_t k = 0; k < 2; ++k) {
        arret_demande = 0;
        alarmes = 0;
        alarm(1);
        CHECK(sheaf_edit_stop_on("t.grp", modes[k], &arret_demande, &autre) == SHEAF_ESTOPPED);
        CHECK(autre == NULL);
    }
    alarm(0);
    signal(SIGALRM, SIG_DFL);
#endif
    sheaf_discard(w);
    unsigned char lu[4096];
    CHECK(lis("t.grp", lu, sizeof lu) == a.taille && memcmp(lu, a.octets, a.taille) == 0);
    remove("t.grp");
}

/* Names typed by a user: the same bytes on POSIX; on Windows UTF-8 in, the ANSI code page out,
 * and never a near character for one the page lacks. */
static void names(void) {
    char nom[16];
    CHECK(sheaf_name_from_text("a.txt", nom, sizeof nom) == 5 && strcmp(nom, "a.txt") == 0);
    CHECK(sheaf_name_from_text("a.txt", nom, 5) == SHEAF_EINVAL);
#ifdef _WIN32
    if (GetACP() == 1252) {
        CHECK(sheaf_name_from_text("\xc3\xa9.txt", nom, sizeof nom) == 5 &&
              (unsigned char)nom[0] == 0xe9);
        CHECK(sheaf_name_from_text("\xc4\x81.txt", nom, sizeof nom) == SHEAF_ENAME);
        CHECK(sheaf_name_from_text("\xff", nom, sizeof nom) == SHEAF_ENAME);
    }
#endif
}

/* ---- Choosing members, and what a member says of itself ---- */

typedef struct {
    const char* names[3];
    const char* excludes[2];
    int flags;
    const char* chosen; /* the indexes chosen, as digits */
    int status;
    int unchosen[3];
} selection_row;

static void selection(void) {
    const char* names[] = {"a.txt", "B.TXT", "a.txt", "c.bin"};
    const char* contents[] = {"1", "22", "333", "4444"};
    archive_t a = groupe(4, names, contents);
    const selection_row rows[] = {
        {{NULL}, {NULL}, 0, "0123", SHEAF_OK, {0}},
        {{"a.txt"}, {NULL}, 0, "02", SHEAF_OK, {0}},
        {{"b.txt"}, {NULL}, 0, "", SHEAF_ENOTFOUND, {1}},
        {{"b.txt"}, {NULL}, SHEAF_MATCH_IGNORE_CASE, "1", SHEAF_OK, {0}},
        {{"*.txt", "zz"}, {NULL}, 0, "02", SHEAF_ENOTFOUND, {0, 1}},
        {{NULL}, {"*.txt", "c.bin"}, SHEAF_MATCH_IGNORE_CASE, "", SHEAF_OK, {0}},
        {{"[ac]*"}, {"a.txt"}, 0, "3", SHEAF_OK, {0}},
        {{"a.tx"}, {NULL}, SHEAF_MATCH_IGNORE_CASE, "", SHEAF_ENOTFOUND, {1}},
    };
    sheaf* s = NULL;
    CHECK(sheaf_open_memory(a.octets, a.taille, &s) == SHEAF_OK);
    for (size_t r = 0; r < sizeof rows / sizeof rows[0]; ++r) {
        sheaf_selection sel = {rows[r].names, 0, rows[r].excludes, 0, rows[r].flags};
        while (sel.nnames < 3 && rows[r].names[sel.nnames]) {
            ++sel.nnames;
        }
        while (sel.nexcludes < 2 && rows[r].excludes[sel.nexcludes]) {
            ++sel.nexcludes;
        }
        size_t chosen[4], n = 99;
        int unchosen[3] = {7, 7, 7};
        CHECK(sheaf_select(s, &sel, chosen, &n, unchosen) == rows[r].status);
        char got[8] = "";
        for (size_t k = 0; k < n && k < 4; ++k) {
            got[k] = (char)('0' + chosen[k]);
            got[k + 1] = '\0';
        }
        CHECK(n == strlen(rows[r].chosen) && strcmp(got, rows[r].chosen) == 0);
        for (size_t k = 0; k < sel.nnames; ++k) {
            CHECK(unchosen[k] == rows[r].unchosen[k]);
        }
    }
    size_t i = 99;
    CHECK(sheaf_find_last(s, "a.txt", &i) == SHEAF_OK && i == 2);
    CHECK(sheaf_find(s, "a.txt", &i) == SHEAF_OK && i == 0);
    CHECK(sheaf_find_last(s, "A.TXT", &i) == SHEAF_ENOTFOUND);
    sheaf_member m;
    CHECK(sheaf_member_at(s, 3, &m) == SHEAF_OK && !m.wrapped);
    sheaf_close(s);

    /* b's offset below a's: a's size wraps. */
    archive_t w;
    w.taille = 0;
    le16(&w, 3);
    entree(&w, "a", 80);
    entree(&w, "b", 70);
    entree(&w, "!SENTINEL!", 71);
    donnees(&w, "x", 1);
    CHECK(sheaf_open_memory(w.octets, w.taille, &s) == SHEAF_OK);
    CHECK(sheaf_member_at(s, 0, &m) == SHEAF_OK && m.wrapped);
    CHECK(sheaf_member_at(s, 1, &m) == SHEAF_OK && !m.wrapped);
    sheaf_close(s);

    /* A file that is not a group file: the open says which rule it breaks. */
    unsigned char zeros[64] = {0};
    ecris("n.grp", zeros, sizeof zeros);
    sheaf_error e;
    s = NULL;
    CHECK(sheaf_open_detail("n.grp", 0, &s, &e) == SHEAF_ENOTGROUP && s == NULL);
    CHECK(e.status == SHEAF_ENOTGROUP && e.finding == SHEAF_FINDING_NOT_GROUP_EMPTY &&
          strcmp(e.text, "le compte d'entrees est 0, et 62 octets le suivent") == 0 && e.path &&
          strcmp(e.path, "n.grp") == 0);
    CHECK(sheaf_open_detail("n.grp", SHEAF_OPEN_ANY, &s, &e) == SHEAF_OK && e.status == SHEAF_OK);
    sheaf_close(s);
    CHECK(sheaf_open_detail("absent.grp", 0, &s, &e) == SHEAF_ESYSTEM && e.system_error == ENOENT &&
          e.finding == 0 && e.text[0] == '\0');
    remove("n.grp");
}

/* ---- What a failed call was about ---- */

/* One way to SHEAF_ESYSTEM: the call, then what it was about (the open's detail, or the
 * handle's). */
typedef int (*failing_call)(sheaf_error* e);

/* The detail's path lives as long as its handle: kept here for the row's checks. */
static void keep_path(sheaf_error* e) {
    static char kept[64];
    if (e->path) {
        snprintf(kept, sizeof kept, "%s", e->path);
        e->path = kept;
    }
}

static int open_absent(sheaf_error* e) {
    sheaf* s = NULL;
    return sheaf_open_detail("absent.grp", 0, &s, e);
}

static int open_fd_not_open(sheaf_error* e) {
    sheaf* s = NULL;
    const int status = sheaf_open_fd(-1, &s);
    const int error = errno;
    *e = (sheaf_error){0};
    e->status = status;
    e->system_error = error;
    errno = error;
    return status;
}

static int extract_into_absent_folder(sheaf_error* e) {
    archive_t a = groupe(1, (const char* const[]){"a"}, (const char* const[]){"A"});
    sheaf* s = NULL;
    if (sheaf_open_memory(a.octets, a.taille, &s) != SHEAF_OK) {
        return SHEAF_OK;
    }
    sheaf_extract_options o = {0};
    o.directory = "absent-folder";
    const int status = sheaf_extract(s, &o, NULL, NULL);
    const int error = errno;
    sheaf_error_detail(s, e);
    keep_path(e);
    sheaf_close(s);
    errno = error;
    return status;
}

static int edit_in_absent_folder(sheaf_error* e) {
    sheaf_writer* w = NULL;
    return sheaf_edit_detail("absent-folder/x.grp", SHEAF_CREATE, NULL, &w, e);
}

static int add_absent_file(sheaf_error* e) {
    sheaf_writer* w = NULL;
    if (sheaf_edit("x.grp", SHEAF_CREATE, &w) != SHEAF_OK) {
        return SHEAF_OK;
    }
    const int status = sheaf_add_file(w, "absent-file");
    const int error = errno;
    sheaf_writer_error_detail(w, e);
    keep_path(e);
    sheaf_discard(w);
    errno = error;
    return status;
}

/* For a call that gives no detail: the status and errno, as the detail would hold them. */
static int as_detail(int status, sheaf_error* e) {
    const int error = errno;
    *e = (sheaf_error){0};
    e->status = status;
    e->system_error = error;
    errno = error;
    return status;
}

static int check_absent(sheaf_error* e) {
    return as_detail(sheaf_check("absent.grp", NULL, NULL), e);
}

static int edit_absent(sheaf_error* e) {
    sheaf_writer* w = NULL;
    return sheaf_edit_detail("absent.grp", 0, NULL, &w, e);
}

/* Member "sub/a" of an archive in memory, extracted with flags into a folder that has no sub:
 * the member's own open fails. */
static int extract_member(int flags, int fd, sheaf_error* e) {
    archive_t a = groupe(1, (const char* const[]){"sub/a"}, (const char* const[]){"A"});
    sheaf* s = NULL;
    if (sheaf_open_memory(a.octets, a.taille, &s) != SHEAF_OK) {
        return SHEAF_OK;
    }
    mkdir("out", 0777);
    sheaf_extract_options o = {0};
    o.directory = "out";
    o.flags = flags;
    o.fd = fd;
    const int status = sheaf_extract(s, &o, NULL, NULL);
    const int error = errno;
    sheaf_error_detail(s, e);
    keep_path(e);
    sheaf_close(s);
    errno = error;
    return status;
}

static int extract_aside_into_missing_folder(sheaf_error* e) {
    return extract_member(0, -1, e);
}

static int extract_in_place_into_missing_folder(sheaf_error* e) {
    return extract_member(SHEAF_IN_PLACE, -1, e);
}

static int extract_to_read_only_descriptor(sheaf_error* e) {
    ecris("r", "", 0);
    FILE* lecture = fopen("r", "rb");
    if (!lecture) {
        return SHEAF_OK;
    }
    const int status = extract_member(SHEAF_TO_FD, fileno(lecture), e);
    const int error = errno;
    fclose(lecture);
    remove("r");
    errno = error;
    return status;
}

/* A commit whose archive cannot be written aside: its folder went once the change started. */
static int commit_into_folder_gone(sheaf_error* e) {
    mkdir("gone", 0777);
    sheaf_writer* w = NULL;
    if (sheaf_edit("gone/x.grp", SHEAF_CREATE, &w) != SHEAF_OK) {
        return SHEAF_OK;
    }
    rmdir("gone");
    return as_detail(sheaf_commit(w, NULL, NULL), e);
}

/* A commit of a file removed since it was added. */
static int commit_of_file_gone(sheaf_error* e) {
    ecris("r.new", "gone", 4);
    sheaf_writer* w = NULL;
    if (sheaf_edit("x.grp", SHEAF_CREATE, &w) != SHEAF_OK) {
        return SHEAF_OK;
    }
    if (sheaf_add_file(w, "r.new") != SHEAF_OK) {
        sheaf_discard(w);
        return SHEAF_OK;
    }
    remove("r.new");
    return as_detail(sheaf_commit(w, NULL, NULL), e);
}

#ifdef _WIN32
#define READ_ONLY_WRITE EACCES
#else
#define READ_ONLY_WRITE EBADF
#endif

/* Each further way to SHEAF_ESYSTEM from the interface: errno and the detail, on every
 * platform, from the call that failed. */
static void more_failures(void) {
    const struct {
        const char* what;
        failing_call call;
        int error;
        const char* path;
    } table[] = {
        {"check of an absent file", check_absent, ENOENT, NULL},
        {"change of an absent archive", edit_absent, ENOENT, "absent.grp"},
        {"member written aside into a missing folder", extract_aside_into_missing_folder, ENOENT,
         "sub/a"},
        {"member written in place into a missing folder", extract_in_place_into_missing_folder,
         ENOENT, "sub/a"},
        {"member to a descriptor open for reading", extract_to_read_only_descriptor,
         READ_ONLY_WRITE, "sub/a"},
        {"commit into a folder gone since", commit_into_folder_gone, ENOENT, NULL},
        {"commit of a file gone since", commit_of_file_gone, ENOENT, NULL},
    };
    for (size_t k = 0; k < sizeof table / sizeof table[0]; ++k) {
        sheaf_error e;
        errno = 0;
        const int status = table[k].call(&e);
        const int error = errno;
        if (status != SHEAF_ESYSTEM || error != table[k].error || e.system_error != error) {
            printf("row %s: status %d, errno %d, detail %d\n", table[k].what, status, error,
                   e.system_error);
        }
        CHECK(status == SHEAF_ESYSTEM && error == table[k].error);
        CHECK(e.status == SHEAF_ESYSTEM && e.system_error == table[k].error);
        CHECK(table[k].path ? e.path && strcmp(e.path, table[k].path) == 0 : e.path == NULL);
    }
    rmdir("out");
    remove("x.grp");
}

static void failures(void) {
    const struct {
        const char* what;
        failing_call call;
        int error;        /* errno, and the detail's system_error */
        const char* path; /* the detail's path, NULL for none */
    } table[] = {
        {"open of an absent file", open_absent, ENOENT, "absent.grp"},
        {"open of a descriptor not open", open_fd_not_open, EBADF, NULL},
        {"extraction into an absent folder", extract_into_absent_folder, ENOENT, "absent-folder"},
        {"change in an absent folder", edit_in_absent_folder, ENOENT, "absent-folder/x.grp"},
        {"file to add that is absent", add_absent_file, ENOENT, "absent-file"},
    };
    for (size_t k = 0; k < sizeof table / sizeof table[0]; ++k) {
        sheaf_error e;
        errno = 0;
        const int status = table[k].call(&e);
        const int error = errno;
        if (status != SHEAF_ESYSTEM || error != table[k].error) {
            printf("row %s: status %d, errno %d\n", table[k].what, status, error);
        }
        CHECK(status == SHEAF_ESYSTEM && error == table[k].error);
        CHECK(e.status == SHEAF_ESYSTEM && e.system_error == table[k].error);
        CHECK(table[k].path ? e.path && strcmp(e.path, table[k].path) == 0 : e.path == NULL);
        CHECK(e.finding == 0 && e.text[0] == '\0');
    }

    /* A handle with no failure says so; one whose read failed keeps it, with its path. */
    archive_t a = groupe(1, (const char* const[]){"a"}, (const char* const[]){"AAAA"});
    ecris("d.grp", a.octets, a.taille);
    sheaf* s = NULL;
    sheaf_error e;
    CHECK(sheaf_open("d.grp", &s) == SHEAF_OK);
    sheaf_error_detail(s, &e);
    CHECK(e.status == SHEAF_OK && e.path == NULL);
    unsigned char octet;
    CHECK(sheaf_read(s, 1, 0, &octet, 1) == SHEAF_EINVAL);
    sheaf_error_detail(s, &e);
    CHECK(e.status == SHEAF_EINVAL && e.system_error == 0);
    sheaf_close(s);
    remove("d.grp");

    /* A change refused for a damaged archive says which error, from the read that refused it:
     * two members of one name. */
    archive_t d = groupe(2, (const char* const[]){"a", "a"}, (const char* const[]){"A", "B"});
    ecris("d.grp", d.octets, d.taille);
    sheaf_writer* w = NULL;
    CHECK(sheaf_edit_detail("d.grp", 0, NULL, &w, &e) == SHEAF_EDAMAGED && w == NULL);
    CHECK(e.status == SHEAF_EDAMAGED && e.finding != 0 && e.text[0] != '\0' && e.path &&
          strcmp(e.path, "d.grp") == 0);
    remove("d.grp");

    /* Refused arguments are failures too, with nothing to say of the system. */
    e.status = 1;
    CHECK(sheaf_open_detail("d.grp", 0, NULL, &e) == SHEAF_EINVAL && e.status == SHEAF_EINVAL &&
          e.system_error == 0);
    e.status = 1;
    CHECK(sheaf_edit_detail(NULL, 0, NULL, &w, &e) == SHEAF_EINVAL && e.status == SHEAF_EINVAL);

    /* A file cut in its directory: the cut is the rule it breaks. */
    ecris("d.grp", a.octets, 30);
    CHECK(sheaf_open_detail("d.grp", 0, &s, &e) == SHEAF_ETRUNCATED && s == NULL);
    CHECK(e.finding == SHEAF_FINDING_CUT_DIRECTORY && e.text[0] != '\0');
    remove("d.grp");
}

int main(int argc, char** argv) {
    if (argc > 1 && chdir(argv[1]) != 0) {
        return 2;
    }
    const char* restes[] = {"out/a", "out/c", "out/p", "out/g", "w.grp", "c",     "d.grp", "n.grp",
                            "s.grp", "r.grp", "r",     "r.new", "x.grp", "l.grp", "t.grp"};
    for (size_t k = 0; k < sizeof restes / sizeof restes[0]; ++k) {
        remove(restes[k]);
    }
    CHECK(strcmp(sheaf_version(), "0.92") == 0);
    CHECK(strcmp(sheaf_strerror(SHEAF_ENAME), sheaf_strerror(SHEAF_OK)) != 0);
    members();
    extraction();
    check();
    overlap();
    writer();
#ifndef _WIN32
    shrink();
#endif
    limits();
    stop();
    names();
    selection();
    failures();
    more_failures();
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
