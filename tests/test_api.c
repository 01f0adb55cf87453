/* The public interface from C, as other programs will call it: archives built as bytes in the
 * test, every field of every member, sheaf_read at every offset class, the extraction's events,
 * the check's findings and codes, the writer's archive byte for byte, a discarded change
 * leaving the archive as it was, and the statuses. Prints one line a failed check and the
 * "N passed, N failed" summary. Works in the folder given, which it clears of what it writes. */
#include "sheaf.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifndef O_BINARY
#define O_BINARY 0
#endif
#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <windows.h>
#define mkdir(path, mode) _mkdir(path)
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
    unsigned char bytes[4096];
    size_t size;
} archive_t;

static void add_little_endian_16(archive_t* a, unsigned v) {
    a->bytes[a->size++] = (unsigned char)(v & 0xFF);
    a->bytes[a->size++] = (unsigned char)(v >> 8);
}

/* One 22-byte entry: the name padded with 0x00 to 13 bytes, a zero, the offset, four zeros. */
static void add_entry(archive_t* a, const char* name, uint32_t offset) {
    unsigned char* e = a->bytes + a->size;
    memset(e, 0, 22);
    memcpy(e, name, strlen(name));
    for (int k = 0; k < 4; ++k) {
        e[14 + k] = (unsigned char)(offset >> (8 * k));
    }
    a->size += 22;
}

static void add_data(archive_t* a, const char* bytes, size_t n) {
    memcpy(a->bytes + a->size, bytes, n);
    a->size += n;
}

/* A well-formed archive of the members named names holding contents, in order. */
static archive_t archive_of(int n, const char* const* names, const char* const* contents) {
    archive_t a;
    a.size = 0;
    add_little_endian_16(&a, (unsigned)n + 1);
    uint32_t offset = 2 + 22 * ((uint32_t)n + 1);
    for (int i = 0; i < n; ++i) {
        add_entry(&a, names[i], offset);
        offset += (uint32_t)strlen(contents[i]);
    }
    add_entry(&a, "!SENTINEL!", offset);
    for (int i = 0; i < n; ++i) {
        add_data(&a, contents[i], strlen(contents[i]));
    }
    return a;
}

static void write_file(const char* path, const void* bytes, size_t n) {
    FILE* f = fopen(path, "wb");
    fwrite(bytes, 1, n, f);
    fclose(f);
}

static size_t read_file(const char* path, unsigned char* bytes, size_t n) {
    FILE* f = fopen(path, "rb");
    if (!f) {
        return (size_t)-1;
    }
    size_t k = fread(bytes, 1, n, f);
    fclose(f);
    return k;
}

/* ---- Members: fields and reads ---- */

typedef struct {
    const char* name;
    uint32_t entry, offset, size, present;
} expected_member_t;

static void members(void) {
    const char* names[] = {"a.txt", "vide", "b.bin"};
    const char* contents[] = {"hello", "", "0123456789"};
    archive_t a = archive_of(3, names, contents);
    a.size -= 4; /* b.bin cut: 6 of its 10 bytes */
    const expected_member_t table[] = {
        {"a.txt", 0, 90, 5, 5}, {"vide", 1, 95, 0, 0}, {"b.bin", 2, 95, 10, 6}};
    sheaf* s = NULL;
    /* No descriptor at all: EBADF, as the system says it, on every platform. */
    errno = 0;
    CHECK(sheaf_open_fd(-1, &s) == SHEAF_ESYSTEM && errno == EBADF && s == NULL);
    CHECK(sheaf_open_memory(a.bytes, a.size, &s) == SHEAF_OK);
    CHECK(sheaf_count(s) == 3);
    for (size_t i = 0; i < 3; ++i) {
        sheaf_member m;
        CHECK(sheaf_member_at(s, i, &m) == SHEAF_OK);
        CHECK(strcmp(m.name, table[i].name) == 0);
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
        int64_t count_read;
        const char* bytes;
    } reads[] = {{0, 0, 100, 5, "hello"},  {0, 2, 2, 2, "ll"}, {0, 4, 10, 1, "o"},
                 {0, 5, 10, 0, ""},        {0, 99, 10, 0, ""}, {1, 0, 10, 0, ""},
                 {2, 0, 100, 6, "012345"}, {2, 6, 4, 0, ""}};
    for (size_t k = 0; k < sizeof reads / sizeof reads[0]; ++k) {
        char buffer[128];
        const int64_t n = sheaf_read(s, reads[k].index, reads[k].pos, buffer, reads[k].n);
        CHECK(n == reads[k].count_read);
        CHECK(n < 0 || memcmp(buffer, reads[k].bytes, (size_t)n) == 0);
    }
    char one;
    CHECK(sheaf_read(s, 3, 0, &one, 1) == SHEAF_EINVAL);
    sheaf_info info;
    sheaf_info_of(s, &info);
    CHECK(info.entries == 4 && info.counted == 3 && info.total == 15 && info.file_size == a.size);
    sheaf_close(s);

    /* A refused name, and a file cut in its directory. */
    const char* names_2[] = {"../up"};
    const char* contents_2[] = {"x"};
    archive_t b = archive_of(1, names_2, contents_2);
    CHECK(sheaf_open_memory(b.bytes, b.size, &s) == SHEAF_OK);
    CHECK(sheaf_member_at(s, 0, &m) == SHEAF_OK && m.refused != 0);
    sheaf_close(s);
    CHECK(sheaf_open_memory(b.bytes, 30, &s) == SHEAF_ETRUNCATED && s == NULL);
    CHECK(sheaf_open("absent.grp", &s) == SHEAF_ESYSTEM && errno == ENOENT);
    CHECK(sheaf_open(".", &s) == SHEAF_EINVAL);
}

/* ---- Extraction's events ---- */

typedef struct {
    int kinds[16];
    int n;
} event_log_t;

static int log_event(const sheaf_event* e, void* context) {
    event_log_t* j = (event_log_t*)context;
    if (e->kind == SHEAF_EVENT_PROGRESS) {
        return 0; /* logged apart, by log_progress */
    }
    if (j->n < 16) {
        j->kinds[j->n++] = e->kind;
    }
    return 0;
}

static int stop_at_start(const sheaf_event* e, void* context) {
    (void)context;
    return e->kind == SHEAF_EVENT_START;
}

static void extraction(void) {
    const char* names[] = {"a", "../b", "c"};
    const char* contents[] = {"AA", "BB", "CCCC"};
    archive_t a = archive_of(3, names, contents);
    a.size -= 1; /* c cut */
    sheaf* s = NULL;
    CHECK(sheaf_open_memory(a.bytes, a.size, &s) == SHEAF_OK);
    mkdir("out", 0777);
    sheaf_extract_options o;
    memset(&o, 0, sizeof o);
    o.directory = "out";
    event_log_t j = {{0}, 0};
    CHECK(sheaf_extract(s, &o, log_event, &j) == SHEAF_ENAME);
    const int expected[] = {SHEAF_EVENT_START, SHEAF_EVENT_WRITTEN, SHEAF_EVENT_REFUSED,
                            SHEAF_EVENT_START, SHEAF_EVENT_TRUNCATED};
    CHECK(j.n == 5);
    for (int k = 0; k < 5 && k < j.n; ++k) {
        CHECK(j.kinds[k] == expected[k]);
    }
    unsigned char bytes[16];
    CHECK(read_file("out/a", bytes, sizeof bytes) == 2 && memcmp(bytes, "AA", 2) == 0);
    CHECK(read_file("out/c", bytes, sizeof bytes) == 3);
    CHECK(read_file("b", bytes, sizeof bytes) == (size_t)-1);

    /* Keep, then the chosen members only, then a stop. */
    const size_t first = 0;
    o.members = &first;
    o.nmembers = 1;
    o.flags = SHEAF_KEEP;
    j.n = 0;
    CHECK(sheaf_extract(s, &o, log_event, &j) == SHEAF_EEXIST);
    CHECK(j.n == 1 && j.kinds[0] == SHEAF_EVENT_KEPT);
    o.flags = 0;
    remove("out/a");
    CHECK(sheaf_extract(s, &o, stop_at_start, NULL) == SHEAF_ESTOPPED);
    CHECK(read_file("out/a", bytes, sizeof bytes) == (size_t)-1);
    o.directory = "absent";
    CHECK(sheaf_extract(s, &o, NULL, NULL) == SHEAF_ESYSTEM);
    sheaf_close(s);
}

/* ---- The check ---- */

typedef struct {
    int codes[16];
    int errors[16];
    int n;
} finding_log_t;

static int log_finding(const sheaf_finding* f, void* context) {
    finding_log_t* c = (finding_log_t*)context;
    if (c->n < 16) {
        c->codes[c->n] = f->code;
        c->errors[c->n++] = f->error;
    }
    return 0;
}

static void check(void) {
    struct {
        const char* name;
        archive_t bytes;
        int errors;
        int code; /* of the first finding, 0 for none */
    } table[4];
    const char* names[] = {"a", "a"};
    const char* contents[] = {"1", "2"};
    table[0].name = "clean";
    table[0].bytes = archive_of(1, names, contents);
    table[0].errors = 0;
    table[0].code = 0;
    table[1].name = "duplicate";
    table[1].bytes = archive_of(2, names, contents);
    table[1].errors = 1;
    table[1].code = SHEAF_FINDING_DUPLICATE;
    table[2].name = "cut directory";
    table[2].bytes = archive_of(2, names, contents);
    table[2].bytes.size = 30;
    table[2].errors = 1;
    table[2].code = SHEAF_FINDING_CUT_DIRECTORY;
    table[3].name = "cut count";
    table[3].bytes.size = 1;
    table[3].bytes.bytes[0] = 1;
    table[3].errors = 1;
    table[3].code = SHEAF_FINDING_CUT_COUNT;
    for (int k = 0; k < 4; ++k) {
        finding_log_t c;
        c.n = 0;
        const int n =
            sheaf_check_memory(table[k].bytes.bytes, table[k].bytes.size, log_finding, &c);
        if (n != table[k].errors) {
            printf("check %s: %d errors\n", table[k].name, n);
        }
        CHECK(n == table[k].errors);
        CHECK(table[k].code == 0 ? c.n == 0 : (c.n > 0 && c.codes[0] == table[k].code));
    }
    CHECK(sheaf_check("absent.grp", NULL, NULL) == SHEAF_ESYSTEM);

    /* An open handle is checked as the file it opened, whatever its path holds now: the clean
     * row and the duplicate row, each replaced under its name by the other after the open. */
    for (int k = 0; k < 2; ++k) {
        sheaf* h = NULL;
        sheaf* m = NULL;
        write_file("h.grp", table[k].bytes.bytes, table[k].bytes.size);
        CHECK(sheaf_open("h.grp", &h) == SHEAF_OK);
        CHECK(sheaf_open_memory(table[k].bytes.bytes, table[k].bytes.size, &m) == SHEAF_OK);
#ifndef _WIN32
        write_file("h2.grp", table[1 - k].bytes.bytes, table[1 - k].bytes.size);
        CHECK(rename("h2.grp", "h.grp") == 0);
#endif
        finding_log_t c;
        c.n = 0;
        CHECK(sheaf_check_handle(h, log_finding, &c) == table[k].errors);
        CHECK(table[k].code == 0 ? c.n == 0 : (c.n > 0 && c.codes[0] == table[k].code));
        CHECK(sheaf_check_handle(m, NULL, NULL) == table[k].errors);
        sheaf_close(h);
        sheaf_close(m);
        remove("h.grp");
    }
    CHECK(sheaf_check_handle(NULL, NULL, NULL) == SHEAF_EINVAL);
}

/* ---- Files that are not group files, and members whose bytes overlap ---- */

typedef struct {
    int kinds[16];
    int statuses[16];
    int n;
} refusal_log_t;

static int log_refusal(const sheaf_event* e, void* context) {
    refusal_log_t* r = (refusal_log_t*)context;
    if (e->kind == SHEAF_EVENT_PROGRESS) {
        return 0; /* logged apart, by log_progress */
    }
    if (r->n < 16) {
        r->kinds[r->n] = e->kind;
        r->statuses[r->n++] = e->status;
    }
    return 0;
}

static void overlap(void) {
    /* No sentinel, and every offset past the end of the file: not a group file. */
    archive_t a;
    a.size = 0;
    add_little_endian_16(&a, 3);
    add_entry(&a, "x", 0x41414141);
    add_entry(&a, "y", 0x41414142);
    add_entry(&a, "z", 0x41414143);
    sheaf* s = (sheaf*)&a;
    CHECK(sheaf_open_memory(a.bytes, a.size, &s) == SHEAF_ENOTGROUP && s == NULL);
    CHECK(strcmp(sheaf_strerror(SHEAF_ENOTGROUP), "not a group file") == 0);
    finding_log_t c;
    memset(&c, 0, sizeof c);
    CHECK(sheaf_check_memory(a.bytes, a.size, log_finding, &c) == 1);
    CHECK(c.n == 1 && c.codes[0] == SHEAF_FINDING_NOT_GROUP_PAST_END && c.errors[0]);
    /* Opened as unsheaf opens it, the handle checks as the path does. */
    write_file("ng.grp", a.bytes, a.size);
    CHECK(sheaf_open_any("ng.grp", &s) == SHEAF_OK);
    memset(&c, 0, sizeof c);
    CHECK(sheaf_check_handle(s, log_finding, &c) == 1);
    CHECK(c.n == 1 && c.codes[0] == SHEAF_FINDING_NOT_GROUP_PAST_END);
    sheaf_close(s);
    remove("ng.grp");

    /* p and q both at the first data byte, w's wrapped size between them; e of size 0 after. */
    a.size = 0;
    add_little_endian_16(&a, 5);
    add_entry(&a, "p", 112);
    add_entry(&a, "w", 116);
    add_entry(&a, "q", 112);
    add_entry(&a, "e", 116);
    add_entry(&a, "!SENTINEL!", 116);
    add_data(&a, "1234", 4);
    CHECK(sheaf_open_memory(a.bytes, a.size, &s) == SHEAF_OK);
    mkdir("ov", 0777);
    sheaf_extract_options o;
    memset(&o, 0, sizeof o);
    o.directory = "ov";
    refusal_log_t r = {{0}, {0}, 0};
    CHECK(sheaf_extract(s, &o, log_refusal, &r) == SHEAF_EDAMAGED);
    CHECK(r.n == 5);
    CHECK(r.kinds[0] == SHEAF_EVENT_REFUSED && r.statuses[0] == SHEAF_EDAMAGED);
    CHECK(r.kinds[1] == SHEAF_EVENT_REFUSED && r.statuses[1] == SHEAF_ETOOBIG);
    CHECK(r.kinds[2] == SHEAF_EVENT_REFUSED && r.statuses[2] == SHEAF_EDAMAGED);
    CHECK(r.kinds[3] == SHEAF_EVENT_START && r.kinds[4] == SHEAF_EVENT_WRITTEN);
    unsigned char bytes[8];
    CHECK(read_file("ov/p", bytes, sizeof bytes) == (size_t)-1);
    CHECK(read_file("ov/e", bytes, sizeof bytes) == 0);
    o.flags = SHEAF_OVERLAP;
    CHECK(sheaf_extract(s, &o, NULL, NULL) == SHEAF_ETOOBIG);
    CHECK(read_file("ov/p", bytes, sizeof bytes) == 4 &&
          read_file("ov/q", bytes, sizeof bytes) == 4);
    sheaf_close(s);

    /* The packer's empty members share their offsets with their neighbours: none overlaps. */
    const char* names[] = {"v1", "v2", "d", "v3"};
    const char* contents[] = {"", "", "data", ""};
    a = archive_of(4, names, contents);
    CHECK(sheaf_open_memory(a.bytes, a.size, &s) == SHEAF_OK);
    o.flags = 0;
    CHECK(sheaf_extract(s, &o, NULL, NULL) == SHEAF_OK);
    CHECK(read_file("ov/d", bytes, sizeof bytes) == 4 &&
          read_file("ov/v3", bytes, sizeof bytes) == 0);
    sheaf_close(s);
    const char* left_over[] = {"ov/p", "ov/q", "ov/e", "ov/v1", "ov/v2", "ov/d", "ov/v3"};
    for (size_t k = 0; k < sizeof left_over / sizeof left_over[0]; ++k) {
        remove(left_over[k]);
    }
    rmdir("ov");
}

/* ---- The writer ---- */

static void writer(void) {
    const char* names[] = {"a", "b"};
    const char* contents[] = {"11", "222"};
    archive_t before = archive_of(2, names, contents);
    write_file("w.grp", before.bytes, before.size);
    write_file("c", "3", 1);

    /* Discard: untouched. */
    sheaf_writer* w = NULL;
    CHECK(sheaf_edit("w.grp", 0, &w) == SHEAF_OK);
    CHECK(sheaf_add_memory(w, "z", "zz", 2) == SHEAF_OK);
    sheaf_discard(w);
    unsigned char bytes[4096];
    CHECK(read_file("w.grp", bytes, sizeof bytes) == before.size &&
          memcmp(bytes, before.bytes, before.size) == 0);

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
    event_log_t j = {{0}, 0};
    CHECK(sheaf_commit(w, log_event, &j) == SHEAF_OK);
    CHECK(j.n == 3 && j.kinds[0] == SHEAF_EVENT_REPLACED && j.kinds[1] == SHEAF_EVENT_ADDED &&
          j.kinds[2] == SHEAF_EVENT_REMOVED);
    const char* names_2[] = {"a", "c"};
    const char* contents_2[] = {"AAAA", "3"};
    archive_t after = archive_of(2, names_2, contents_2);
    CHECK(read_file("w.grp", bytes, sizeof bytes) == after.size &&
          memcmp(bytes, after.bytes, after.size) == 0);

    /* A damaged archive is not changed; create makes one; exclusive refuses an existing one. */
    write_file("d.grp", "\x01\x00", 2);
    CHECK(sheaf_edit("d.grp", 0, &w) == SHEAF_ETRUNCATED);
    const char* names_3[] = {"x", "x"};
    archive_t doubled = archive_of(2, names_3, contents);
    write_file("d.grp", doubled.bytes, doubled.size);
    CHECK(sheaf_edit("d.grp", 0, &w) == SHEAF_EDAMAGED && w == NULL);
    CHECK(sheaf_edit("absent.grp", 0, &w) == SHEAF_ESYSTEM);
    CHECK(sheaf_edit("w.grp", SHEAF_CREATE | SHEAF_EXCLUSIVE, &w) == SHEAF_EEXIST);
    CHECK(sheaf_edit("n.grp", SHEAF_CREATE | SHEAF_EXCLUSIVE, &w) == SHEAF_OK);
    CHECK(sheaf_add_memory(w, "a", "AAAA", 4) == SHEAF_OK);
    CHECK(sheaf_add_file(w, "c") == SHEAF_OK);
    CHECK(sheaf_commit(w, NULL, NULL) == SHEAF_OK);
    CHECK(read_file("n.grp", bytes, sizeof bytes) == after.size &&
          memcmp(bytes, after.bytes, after.size) == 0);

    /* An empty member from NULL is an empty member: nothing is read from NULL. */
    CHECK(sheaf_edit("n.grp", 0, &w) == SHEAF_OK);
    CHECK(sheaf_add_memory(w, "E", NULL, 0) == SHEAF_OK);
    CHECK(sheaf_commit(w, NULL, NULL) == SHEAF_OK);
    const char* names_4[] = {"a", "c", "E"};
    const char* contents_4[] = {"AAAA", "3", ""};
    archive_t with_empty = archive_of(3, names_4, contents_4);
    CHECK(read_file("n.grp", bytes, sizeof bytes) == with_empty.size &&
          memcmp(bytes, with_empty.bytes, with_empty.size) == 0);
}

/* ---- An archive that shrinks once opened ---- */

typedef struct {
    int kinds[16];
    int n;
    int status, error; /* of the last _FAILED event */
} failure_log_t;

static int log_failure(const sheaf_event* e, void* context) {
    failure_log_t* j = (failure_log_t*)context;
    if (e->kind == SHEAF_EVENT_PROGRESS) {
        return 0; /* logged apart, by log_progress */
    }
    if (j->n < 16) {
        j->kinds[j->n++] = e->kind;
    }
    if (e->kind == SHEAF_EVENT_FAILED) {
        j->status = e->status;
        j->error = e->error;
    }
    return 0;
}

#ifndef _WIN32
/* Members p (small bytes) and g (big bytes: past the size copied through a buffer). */
static long write_small_and_big(const char* path, uint32_t small, uint32_t big) {
    archive_t a;
    a.size = 0;
    add_little_endian_16(&a, 3);
    add_entry(&a, "p", 2 + 22 * 3);
    add_entry(&a, "g", 2 + 22 * 3 + small);
    add_entry(&a, "!SENTINEL!", 2 + 22 * 3 + small + big);
    FILE* f = fopen(path, "wb");
    fwrite(a.bytes, 1, a.size, f);
    for (uint32_t k = 0; k < small + big; ++k) {
        fputc(k < small ? 'p' : 'g', f);
    }
    fclose(f);
    return (long)(a.size + small + big);
}

static void shrink(void) {
    const uint32_t small = 1000, big = 200000;
    const long start = 2 + 22 * 3;
    /* Reads: one call for the whole member, and a loop written to the member's present count,
     * which must end. */
    for (size_t index = 0; index < 2; ++index) {
        write_small_and_big("s.grp", small, big);
        sheaf* s = NULL;
        CHECK(sheaf_open("s.grp", &s) == SHEAF_OK);
        CHECK(truncate("s.grp", start + small / 2) == 0);
        sheaf_member m;
        CHECK(sheaf_member_at(s, index, &m) == SHEAF_OK && m.present == (index ? big : small));
        static char buffer[200000];
        errno = 0;
        CHECK(sheaf_read(s, index, 0, buffer, sizeof buffer) == SHEAF_ESYSTEM && errno == EIO);
        uint64_t pos = 0;
        int64_t n = 0;
        for (int rounds = 0; rounds < 1000 && pos < m.present; ++rounds) {
            n = sheaf_read(s, index, pos, buffer, 64);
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
        const char* file;
    } cases[] = {{0, 0, "out/p"},
                 {0, 1, "out/g"},
                 {SHEAF_IN_PLACE, 0, "out/p"},
                 {SHEAF_IN_PLACE, 1, "out/g"},
                 {SHEAF_TO_FD, 0, NULL},
                 {SHEAF_TO_FD, 1, NULL}};
    for (size_t k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
        write_small_and_big("s.grp", small, big);
        remove("out/p");
        remove("out/g");
        sheaf* s = NULL;
        CHECK(sheaf_open("s.grp", &s) == SHEAF_OK);
        CHECK(truncate("s.grp", start + small / 2) == 0);
        sheaf_extract_options o;
        memset(&o, 0, sizeof o);
        o.directory = "out";
        o.members = &cases[k].index;
        o.nmembers = 1;
        o.flags = cases[k].flags;
        FILE* output = tmpfile();
        o.fd = fileno(output);
        failure_log_t j = {{0}, 0, 0, 0};
        const int status = sheaf_extract(s, &o, log_failure, &j);
        if (status != SHEAF_ESYSTEM) {
            printf("shrink: extraction %zu gives %d\n", k, status);
        }
        CHECK(status == SHEAF_ESYSTEM);
        CHECK(j.n == 2 && j.kinds[0] == SHEAF_EVENT_START && j.kinds[1] == SHEAF_EVENT_FAILED);
        CHECK(j.status == SHEAF_ESYSTEM && j.error == EIO);
        unsigned char bytes[16];
        CHECK(cases[k].file == NULL || read_file(cases[k].file, bytes, sizeof bytes) == (size_t)-1);
        fclose(output);
        sheaf_close(s);
    }

    /* A commit that copies the unchanged members of an archive cut meanwhile (another program
     * ignoring the lock) fails, and leaves the archive as it was. */
    const long cuts[] = {start + small / 2, start + small + 10};
    for (size_t k = 0; k < 2; ++k) {
        write_small_and_big("s.grp", small, big);
        sheaf_writer* w = NULL;
        CHECK(sheaf_edit("s.grp", 0, &w) == SHEAF_OK);
        CHECK(sheaf_add_memory(w, "z", "zz", 2) == SHEAF_OK);
        CHECK(truncate("s.grp", cuts[k]) == 0);
        errno = 0;
        CHECK(sheaf_commit(w, NULL, NULL) == SHEAF_ESYSTEM && errno == EIO);
        struct stat state;
        CHECK(stat("s.grp", &state) == 0 && state.st_size == cuts[k]);
    }
    remove("s.grp");
}
#endif

/* ---- What the writer refuses at the add, and at the commit ---- */

/* ---- The writer over descriptors: renames, and members read from descriptors ---- */

#ifndef _WIN32
static void writer_over_descriptors(void) {
    const char* names[] = {"a", "b"};
    const char* contents[] = {"11", "222"};
    archive_t before = archive_of(2, names, contents);
    write_file("v.grp", before.bytes, before.size);
    write_file("v.src", "0123456789", 10);
    unsigned char bytes[4096];

    /* A rename keeps the member's place and bytes; its own name in another case is allowed,
       another's is not. */
    sheaf_writer* w = NULL;
    CHECK(sheaf_edit("v.grp", 0, &w) == SHEAF_OK);
    CHECK(sheaf_rename(w, "a", "A") == SHEAF_OK);
    CHECK(sheaf_rename(w, "A", "B") == SHEAF_EEXIST);
    CHECK(sheaf_rename(w, "A", "a b") == SHEAF_ENAME);
    CHECK(sheaf_rename(w, "absent", "z") == SHEAF_ENOTFOUND);
    CHECK(sheaf_rename(w, "A", "c") == SHEAF_OK);
    CHECK(sheaf_rename(NULL, "c", "d") == SHEAF_EINVAL);
    CHECK(strcmp(sheaf_writer_name_at(w, 0), "c") == 0);
    CHECK(sheaf_commit(w, NULL, NULL) == SHEAF_OK);
    const char* names_2[] = {"c", "b"};
    archive_t renamed = archive_of(2, names_2, contents);
    CHECK(read_file("v.grp", bytes, sizeof bytes) == renamed.size &&
          memcmp(bytes, renamed.bytes, renamed.size) == 0);

    /* From descriptors: a run of a file, the archive itself (its member b, under another name),
       and a file beneath an open folder; byte for byte what the builder makes. */
    const int source = open("v.src", O_RDONLY);
    const int self = open("v.grp", O_RDONLY);
    const int folder = open(".", O_RDONLY);
    CHECK(source >= 0 && self >= 0 && folder >= 0);
    CHECK(sheaf_edit("v.grp", 0, &w) == SHEAF_OK);
    CHECK(sheaf_add_fd(w, "c", source, 2, 3) == SHEAF_OK);
    CHECK(sheaf_add_fd(w, "e", self, 2 + 22 * 3 + 2, 3) == SHEAF_OK);
    CHECK(sheaf_add_fd(w, "f", source, UINT64_MAX, 2) == SHEAF_EINVAL);
    CHECK(sheaf_add_fd(w, "B", source, 0, 1) == SHEAF_OK);
    CHECK(sheaf_remove(w, "B") == SHEAF_OK);
    CHECK(sheaf_add_file_at(w, "g", folder, "v.src") == SHEAF_OK);
    CHECK(sheaf_add_file_at(w, "h", folder, "absent") == SHEAF_ESYSTEM && errno == ENOENT);
    CHECK(sheaf_add_file_at(w, "h", folder, "v.grp") == SHEAF_ESELF);
    CHECK(sheaf_add_file_at(w, "e", folder, "v.src") == SHEAF_EEXIST);
    CHECK(sheaf_commit(w, NULL, NULL) == SHEAF_OK);
    const char* names_3[] = {"c", "e", "g"};
    const char* contents_3[] = {"234", "222", "0123456789"};
    archive_t added = archive_of(3, names_3, contents_3);
    CHECK(read_file("v.grp", bytes, sizeof bytes) == added.size &&
          memcmp(bytes, added.bytes, added.size) == 0);

    /* A descriptor's file cut before the commit: EIO, the member named, the archive as it
       was; a file beneath the folder changed since: refused as sheaf_add_file's is. */
    const size_t large = 100000;
    unsigned char* zeros = calloc(large, 1);
    write_file("v.big", zeros, large);
    const int big = open("v.big", O_RDONLY);
    for (int k = 0; k < 2; ++k) {
        CHECK(sheaf_edit("v.grp", 0, &w) == SHEAF_OK);
        CHECK(sheaf_add_fd(w, "z", big, 0, k == 0 ? 3 : large) == SHEAF_OK);
        CHECK(truncate("v.big", 2) == 0);
        failure_log_t j = {{0}, 0, 0, 0};
        CHECK(sheaf_commit(w, log_failure, &j) == SHEAF_ESYSTEM && errno == EIO);
        CHECK(j.n == 1 && j.kinds[0] == SHEAF_EVENT_FAILED && j.error == EIO);
        CHECK(read_file("v.grp", bytes, sizeof bytes) == added.size &&
              memcmp(bytes, added.bytes, added.size) == 0);
        write_file("v.big", zeros, large);
    }
    CHECK(sheaf_edit("v.grp", 0, &w) == SHEAF_OK);
    CHECK(sheaf_add_file_at(w, "z", folder, "v.big") == SHEAF_OK);
    write_file("v.big", "x", 1);
    CHECK(sheaf_commit(w, NULL, NULL) == SHEAF_EINVAL);
    free(zeros);
    close(big);
    close(source);
    close(self);
    close(folder);
}
#endif

static void limits(void) {
    /* Sizes that would wrap the total, or pass 2^32 - 1 bytes of data; the bytes are never
     * read. */
    const size_t sizes[] = {SIZE_MAX, SIZE_MAX - 20, (size_t)0xFFFFFFFFu,
                            (size_t)0xFFFFFFFFu - 2 - 22 * 2 + 1};
    for (size_t k = 0; k < sizeof sizes / sizeof sizes[0]; ++k) {
        sheaf_writer* w = NULL;
        CHECK(sheaf_edit("l.grp", SHEAF_CREATE, &w) == SHEAF_OK);
        const int status = sheaf_add_memory(w, "big", "x", sizes[k]);
        if (status != SHEAF_ETOOBIG) {
            printf("limits: %zu bytes give %d\n", sizes[k], status);
        }
        CHECK(status == SHEAF_ETOOBIG);
        CHECK(sheaf_writer_count(w) == 0 && sheaf_writer_total(w) == 0);
        /* What fits still goes in after a refusal. */
        CHECK(sheaf_add_memory(w, "small", "x", 1) == SHEAF_OK);
        CHECK(sheaf_add_memory(w, "big", "x", sizes[k]) == SHEAF_ETOOBIG);
        CHECK(sheaf_writer_count(w) == 1 && sheaf_writer_total(w) == 1);
        sheaf_discard(w);
    }

    /* A file put in place of one added, before the commit: refused with its _FAILED event,
     * small or large, of its size or not; nothing is written. */
    const struct {
        size_t size, new_size;
    } replacements[] = {{10, 10}, {10, 11}, {100000, 100000}, {100000, 99999}};
    static char bytes[100001];
    memset(bytes, 'o', sizeof bytes);
    for (size_t k = 0; k < sizeof replacements / sizeof replacements[0]; ++k) {
        remove("r.grp");
        write_file("r", bytes, replacements[k].size);
        sheaf_writer* w = NULL;
        CHECK(sheaf_edit("r.grp", SHEAF_CREATE, &w) == SHEAF_OK);
        CHECK(sheaf_add_file(w, "r") == SHEAF_OK);
        /* Written beside it first, so that it cannot reuse the old file's number. */
        write_file("r.new", bytes, replacements[k].new_size);
#ifdef _WIN32
        remove("r");
#endif
        CHECK(rename("r.new", "r") == 0);
        failure_log_t j = {{0}, 0, 0, 0};
        const int status = sheaf_commit(w, log_failure, &j);
        if (status != SHEAF_EINVAL) {
            printf("limits: replaced file of %zu bytes gives %d\n", replacements[k].size, status);
        }
        CHECK(status == SHEAF_EINVAL);
        CHECK(j.n == 1 && j.kinds[0] == SHEAF_EVENT_FAILED && j.status == SHEAF_EINVAL);
        unsigned char one[1];
        CHECK(read_file("r.grp", one, 1) == (size_t)-1);
    }
#ifndef _WIN32
    /* The same file, its bytes written anew under the lock of nothing: as a file deleted and
     * made again under its name, which may get the old one's number, it is another file now.
     * Written again until the system shows a new change time, which a coarse clock may not. */
    const size_t anew[] = {10, 100000};
    for (size_t k = 0; k < sizeof anew / sizeof anew[0]; ++k) {
        remove("r.grp");
        write_file("r", bytes, anew[k]);
        struct stat before;
        CHECK(stat("r", &before) == 0);
        sheaf_writer* w = NULL;
        CHECK(sheaf_edit("r.grp", SHEAF_CREATE, &w) == SHEAF_OK);
        CHECK(sheaf_add_file(w, "r") == SHEAF_OK);
        struct stat after;
        memset(bytes, 'n', anew[k]);
        do {
            write_file("r", bytes, anew[k]);
            CHECK(stat("r", &after) == 0);
        } while (after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                 after.st_ctim.tv_nsec == before.st_ctim.tv_nsec && usleep(1000) == 0);
        failure_log_t j = {{0}, 0, 0, 0};
        CHECK(sheaf_commit(w, log_failure, &j) == SHEAF_EINVAL);
        CHECK(j.n == 1 && j.kinds[0] == SHEAF_EVENT_FAILED && j.status == SHEAF_EINVAL);
        unsigned char one[1];
        CHECK(read_file("r.grp", one, 1) == (size_t)-1);
        memset(bytes, 'o', sizeof bytes);
    }
#endif
    remove("r");

    /* Two exclusive creations of one absent archive at once: the second to commit finds the
     * first's archive there, keeps it and gets SHEAF_EEXIST; so does one that finds a file
     * another program put there. */
    remove("x.grp");
    sheaf_writer* first = NULL;
    sheaf_writer* second = NULL;
    CHECK(sheaf_edit("x.grp", SHEAF_CREATE | SHEAF_EXCLUSIVE, &first) == SHEAF_OK);
    CHECK(sheaf_edit("x.grp", SHEAF_CREATE | SHEAF_EXCLUSIVE, &second) == SHEAF_OK);
    CHECK(sheaf_add_memory(first, "a", "first", 5) == SHEAF_OK);
    CHECK(sheaf_add_memory(second, "b", "second", 6) == SHEAF_OK);
    CHECK(sheaf_commit(first, NULL, NULL) == SHEAF_OK);
    event_log_t j = {{0}, 0};
    CHECK(sheaf_commit(second, log_event, &j) == SHEAF_EEXIST && j.n == 0);
    const char* names[] = {"a"};
    const char* contents[] = {"first"};
    archive_t winner = archive_of(1, names, contents);
    unsigned char read_back[4096];
    CHECK(read_file("x.grp", read_back, sizeof read_back) == winner.size &&
          memcmp(read_back, winner.bytes, winner.size) == 0);
    remove("x.grp");
    CHECK(sheaf_edit("x.grp", SHEAF_CREATE | SHEAF_EXCLUSIVE, &second) == SHEAF_OK);
    CHECK(sheaf_add_memory(second, "b", "second", 6) == SHEAF_OK);
    write_file("x.grp", "other", 5);
    CHECK(sheaf_commit(second, NULL, NULL) == SHEAF_EEXIST);
    CHECK(read_file("x.grp", read_back, sizeof read_back) == 5 &&
          memcmp(read_back, "other", 5) == 0);
    /* Without SHEAF_EXCLUSIVE the new archive takes the place of what came. */
    remove("x.grp");
    CHECK(sheaf_edit("x.grp", SHEAF_CREATE, &second) == SHEAF_OK);
    CHECK(sheaf_add_memory(second, "a", "first", 5) == SHEAF_OK);
    write_file("x.grp", "other", 5);
    CHECK(sheaf_commit(second, NULL, NULL) == SHEAF_OK);
    CHECK(read_file("x.grp", read_back, sizeof read_back) == winner.size &&
          memcmp(read_back, winner.bytes, winner.size) == 0);
    remove("x.grp");
    remove("l.grp");
}

/* ---- A wait for the lock that a stop flag ends ---- */

#ifndef _WIN32
static volatile sig_atomic_t stop_requested;
static volatile sig_atomic_t alarms;

/* The first alarm asks to stop; a second means the wait did not end, and ends the test. */
static void on_alarm(int signal_number) {
    (void)signal_number;
    if (++alarms > 1) {
        _exit(3);
    }
    stop_requested = 1;
    alarm(5);
}
#endif

static void stop(void) {
    const char* names[] = {"a"};
    const char* contents[] = {"1"};
    archive_t a = archive_of(1, names, contents);
    write_file("t.grp", a.bytes, a.size);
    volatile sig_atomic_t raised = 1;
    sheaf_writer* w = NULL;
    CHECK(sheaf_edit_stop_on("t.grp", 0, &raised, &w) == SHEAF_ESTOPPED && w == NULL);
    /* The flag already set stops a creation too, where there is nothing to wait for. */
    remove("absent.grp");
    CHECK(sheaf_edit_stop_on("absent.grp", SHEAF_CREATE, &raised, &w) == SHEAF_ESTOPPED &&
          w == NULL);
    CHECK(sheaf_edit_stop_on("absent.grp", SHEAF_CREATE | SHEAF_EXCLUSIVE, &raised, &w) ==
              SHEAF_ESTOPPED &&
          w == NULL);
    volatile sig_atomic_t lowered = 0;
    CHECK(sheaf_edit_stop_on("t.grp", 0, &lowered, &w) == SHEAF_OK);
    CHECK(sheaf_add_memory(w, "b", "2", 1) == SHEAF_OK);
    sheaf_writer* other = NULL;
    CHECK(sheaf_edit_stop_on("t.grp", SHEAF_NO_WAIT, &lowered, &other) == SHEAF_EBUSY);
#ifndef _WIN32
    /* Another change holds the lock: the wait ends when the flag is set, nothing changed. */
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_alarm;
    sigaction(SIGALRM, &action, NULL);
    const int modes[] = {0, SHEAF_CREATE};
    for (size_t k = 0; k < 2; ++k) {
        stop_requested = 0;
        alarms = 0;
        alarm(1);
        CHECK(sheaf_edit_stop_on("t.grp", modes[k], &stop_requested, &other) == SHEAF_ESTOPPED);
        CHECK(other == NULL);
    }
    alarm(0);
    signal(SIGALRM, SIG_DFL);
#endif
    sheaf_discard(w);
    unsigned char read_back[4096];
    CHECK(read_file("t.grp", read_back, sizeof read_back) == a.size &&
          memcmp(read_back, a.bytes, a.size) == 0);
    remove("t.grp");
}

/* ---- How far a run is ---- */

/* What the progress events of a run said: each one either inside a member (members_done as
 * before, bytes_done not below) or at the end of the next (members_done one more); totals that
 * never change; nothing past them. */
typedef struct {
    int n, ends, inside;
    int orderly; /* cleared by an event that breaks those rules */
    uint64_t bytes_done, bytes_total;
    size_t members_done, members_total;
    int stop_inside; /* answer the first event inside a member with a stop */
} progress_log_t;

static int log_progress(const sheaf_event* e, void* context) {
    progress_log_t* p = (progress_log_t*)context;
    if (e->kind != SHEAF_EVENT_PROGRESS) {
        if (e->bytes_done != 0 || e->bytes_total != 0 || e->members_done != 0 ||
            e->members_total != 0) {
            p->orderly = 0;
        }
        return 0;
    }
    const int inside = e->members_done == p->members_done;
    if ((!inside && e->members_done != p->members_done + 1) || e->bytes_done < p->bytes_done ||
        e->bytes_done > e->bytes_total || e->members_done > e->members_total ||
        (p->n > 0 && (e->bytes_total != p->bytes_total || e->members_total != p->members_total)) ||
        e->name == NULL) {
        p->orderly = 0;
    }
    ++p->n;
    p->ends += !inside;
    p->inside += inside;
    p->bytes_done = e->bytes_done;
    p->bytes_total = e->bytes_total;
    p->members_done = e->members_done;
    p->members_total = e->members_total;
    return inside && p->stop_inside;
}

static progress_log_t fresh_log(int stop_inside) {
    progress_log_t p;
    memset(&p, 0, sizeof p);
    p.orderly = 1;
    p.stop_inside = stop_inside;
    return p;
}

static int stop_at_progress(const sheaf_event* e, void* context) {
    (void)context;
    return e->kind == SHEAF_EVENT_PROGRESS;
}

#define BIG_MEMBER (200u << 20) /* more than three steps of 64 MiB */

/* An archive of a member of BIG_MEMBER zeros, sparse where the file system allows, then "S". */
static int write_sparse_archive(const char* path) {
    archive_t a;
    a.size = 0;
    add_little_endian_16(&a, 3);
    const uint32_t start = 2 + 3 * 22;
    add_entry(&a, "big", start);
    add_entry(&a, "s", start + BIG_MEMBER);
    add_entry(&a, "!SENTINEL!", start + BIG_MEMBER + 1);
    FILE* f = fopen(path, "wb");
    if (!f) {
        return 0;
    }
    const int written = fwrite(a.bytes, 1, a.size, f) == a.size &&
                        fseek(f, (long)(start + BIG_MEMBER), SEEK_SET) == 0 && fputc('S', f) == 'S';
    return fclose(f) == 0 && written;
}

static long size_of_file(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) {
        return -1;
    }
    const long n = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : -1;
    fclose(f);
    return n;
}

static void progress(void) {
    /* Small: one event at the end of each member, written or not; the last at the totals. */
    const char* names[] = {"a", "../b", "c"};
    const char* contents[] = {"AA", "BB", "CCCC"};
    archive_t a = archive_of(3, names, contents);
    a.size -= 1; /* c cut: 3 bytes present */
    sheaf* s = NULL;
    CHECK(sheaf_open_memory(a.bytes, a.size, &s) == SHEAF_OK);
    mkdir("out", 0777);
    sheaf_extract_options o;
    memset(&o, 0, sizeof o);
    o.directory = "out";
    progress_log_t p = fresh_log(0);
    CHECK(sheaf_extract(s, &o, log_progress, &p) == SHEAF_ENAME);
    CHECK(p.orderly && p.n == 3 && p.ends == 3);
    CHECK(p.bytes_done == 7 && p.bytes_total == 7 && p.members_done == 3 && p.members_total == 3);
    /* Chosen members only: their bytes make the total. */
    const size_t last = 2;
    o.members = &last;
    o.nmembers = 1;
    p = fresh_log(0);
    CHECK(sheaf_extract(s, &o, log_progress, &p) == SHEAF_ETRUNCATED);
    CHECK(p.orderly && p.n == 1 && p.bytes_total == 3 && p.members_total == 1);
    /* A stop at the end of the first member: the rest is not written. */
    remove("out/a");
    remove("out/c");
    o.members = NULL;
    CHECK(sheaf_extract(s, &o, stop_at_progress, NULL) == SHEAF_ESTOPPED);
    unsigned char bytes[16];
    CHECK(read_file("out/a", bytes, sizeof bytes) == 2);
    CHECK(read_file("out/c", bytes, sizeof bytes) == (size_t)-1);
    remove("out/a");
    sheaf_close(s);

    /* A commit: the new archive's bytes, directory included; an event a member. */
    const char* two_names[] = {"a", "b"};
    const char* two_contents[] = {"11", "222"};
    archive_t two = archive_of(2, two_names, two_contents);
    write_file("g.grp", two.bytes, two.size);
    sheaf_writer* w = NULL;
    CHECK(sheaf_edit("g.grp", 0, &w) == SHEAF_OK);
    CHECK(sheaf_add_memory(w, "z", "zzzz", 4) == SHEAF_OK);
    p = fresh_log(0);
    CHECK(sheaf_commit(w, log_progress, &p) == SHEAF_OK);
    CHECK(p.orderly && p.n == 3 && p.ends == 3 && p.members_total == 3);
    CHECK(p.bytes_done == p.bytes_total && (long)p.bytes_total == size_of_file("g.grp"));
    /* A stop from a commit's event: the archive stays as it was. */
    const long before = size_of_file("g.grp");
    CHECK(sheaf_edit("g.grp", 0, &w) == SHEAF_OK);
    CHECK(sheaf_add_memory(w, "y", "y", 1) == SHEAF_OK);
    CHECK(sheaf_commit(w, stop_at_progress, NULL) == SHEAF_ESTOPPED);
    CHECK(size_of_file("g.grp") == before);
    CHECK(sheaf_edit("g.grp", SHEAF_NO_WAIT, &w) == SHEAF_OK); /* the lock released */
    sheaf_discard(w);
    remove("g.grp");

    /* A long member: events inside it every 64 MiB, then at its end. */
    if (!write_sparse_archive("p.grp")) {
        printf("SKIPPED the long member: the 200 MiB archive cannot be written here\n");
        remove("p.grp");
        return;
    }
    CHECK(sheaf_open("p.grp", &s) == SHEAF_OK);
#ifdef _WIN32
    const int sink = open("NUL", O_WRONLY | O_BINARY);
#else
    const int sink = open("/dev/null", O_WRONLY);
#endif
    memset(&o, 0, sizeof o);
    o.flags = SHEAF_TO_FD;
    o.fd = sink;
    p = fresh_log(0);
    CHECK(sheaf_extract(s, &o, log_progress, &p) == SHEAF_OK);
    CHECK(p.orderly && p.inside == (int)(BIG_MEMBER / (64u << 20)) && p.ends == 2);
    CHECK(p.bytes_done == BIG_MEMBER + 1u && p.bytes_total == BIG_MEMBER + 1u);
    close(sink);
    /* A stop inside it: nothing of it left under its name. */
    o.flags = 0;
    o.directory = "out";
    p = fresh_log(1);
    CHECK(sheaf_extract(s, &o, log_progress, &p) == SHEAF_ESTOPPED);
    CHECK(p.n == 1 && p.inside == 1);
    CHECK(read_file("out/big", bytes, sizeof bytes) == (size_t)-1);
    sheaf_close(s);
    /* And inside a kept member of a commit: the archive as it was. */
    CHECK(sheaf_edit("p.grp", 0, &w) == SHEAF_OK);
    CHECK(sheaf_remove(w, "s") == SHEAF_OK);
    p = fresh_log(1);
    CHECK(sheaf_commit(w, log_progress, &p) == SHEAF_ESTOPPED);
    CHECK(p.n == 1 && p.inside == 1 && p.bytes_done == 2 + 2 * 22 + (64u << 20));
    CHECK(size_of_file("p.grp") == (long)(2 + 3 * 22 + BIG_MEMBER + 1));
    remove("p.grp");
}

/* Names typed by a user: the same bytes on POSIX; on Windows UTF-8 in, the ANSI code page out,
 * and never a near character for one the page lacks. */
static void names(void) {
    char name[16];
    CHECK(sheaf_name_from_text("a.txt", name, sizeof name) == 5 && strcmp(name, "a.txt") == 0);
    CHECK(sheaf_name_from_text("a.txt", name, 5) == SHEAF_EINVAL);
#ifdef _WIN32
    if (GetACP() == 1252) {
        CHECK(sheaf_name_from_text("\xc3\xa9.txt", name, sizeof name) == 5 &&
              (unsigned char)name[0] == 0xe9);
        CHECK(sheaf_name_from_text("\xc4\x81.txt", name, sizeof name) == SHEAF_ENAME);
        CHECK(sheaf_name_from_text("\xff", name, sizeof name) == SHEAF_ENAME);
    }
#endif
}

/* Names the packer takes for one: equal but for case as code page 1252 folds letters, and no
 * other pair (not the division sign against the multiplication sign, not sharp s, not a prefix). */
typedef struct {
    const char* a;
    const char* b;
    int same;
} same_name_row;

static void same_names(void) {
    static const same_name_row rows[] = {
        {"a.txt", "A.TXT", 1}, {"a.txt", "a.txt", 1},  {"\xe9t\xe9", "\xc9T\xc9", 1},
        {"\x9a", "\x8a", 1},   {"\x9c", "\x8c", 1},    {"\x9e", "\x8e", 1},
        {"\xff", "\x9f", 1},   {"\xf7", "\xd7", 0},    {"\xdf", "\xff", 0},
        {"a.txt", "b.txt", 0}, {"a.txt", "a.txt2", 0}, {"a", "a ", 0},
        {"1", "1", 1},         {"[", "{", 0},          {"@", "`", 0},
        {"", "", 1},           {NULL, "a", 0},         {"a", NULL, 0},
    };
    for (size_t k = 0; k < sizeof rows / sizeof rows[0]; ++k) {
        CHECK(!sheaf_same_name(rows[k].a, rows[k].b) == !rows[k].same);
        CHECK(!sheaf_same_name(rows[k].b, rows[k].a) == !rows[k].same);
    }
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
    archive_t a = archive_of(4, names, contents);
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
    CHECK(sheaf_open_memory(a.bytes, a.size, &s) == SHEAF_OK);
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
    CHECK(!sheaf_member_wrapped(s, 3) && !sheaf_member_wrapped(s, 4) &&
          !sheaf_member_wrapped(NULL, 0));
    sheaf_close(s);

    /* b's offset below a's: a's size wraps. */
    archive_t w;
    w.size = 0;
    add_little_endian_16(&w, 3);
    add_entry(&w, "a", 80);
    add_entry(&w, "b", 70);
    add_entry(&w, "!SENTINEL!", 71);
    add_data(&w, "x", 1);
    CHECK(sheaf_open_memory(w.bytes, w.size, &s) == SHEAF_OK);
    CHECK(sheaf_member_wrapped(s, 0));
    CHECK(!sheaf_member_wrapped(s, 1));
    sheaf_close(s);

    /* A file that is not a group file: the open says which rule it breaks. */
    unsigned char zeros[64] = {0};
    write_file("n.grp", zeros, sizeof zeros);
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
    archive_t a = archive_of(1, (const char* const[]){"a"}, (const char* const[]){"A"});
    sheaf* s = NULL;
    if (sheaf_open_memory(a.bytes, a.size, &s) != SHEAF_OK) {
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
    archive_t a = archive_of(1, (const char* const[]){"sub/a"}, (const char* const[]){"A"});
    sheaf* s = NULL;
    if (sheaf_open_memory(a.bytes, a.size, &s) != SHEAF_OK) {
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
    write_file("r", "", 0);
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
    write_file("r.new", "gone", 4);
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
    archive_t a = archive_of(1, (const char* const[]){"a"}, (const char* const[]){"AAAA"});
    write_file("d.grp", a.bytes, a.size);
    sheaf* s = NULL;
    sheaf_error e;
    CHECK(sheaf_open("d.grp", &s) == SHEAF_OK);
    sheaf_error_detail(s, &e);
    CHECK(e.status == SHEAF_OK && e.path == NULL);
    unsigned char byte;
    CHECK(sheaf_read(s, 1, 0, &byte, 1) == SHEAF_EINVAL);
    sheaf_error_detail(s, &e);
    CHECK(e.status == SHEAF_EINVAL && e.system_error == 0);
    sheaf_close(s);
    remove("d.grp");

    /* A change refused for a damaged archive says which error, from the read that refused it:
     * two members of one name. */
    archive_t d = archive_of(2, (const char* const[]){"a", "a"}, (const char* const[]){"A", "B"});
    write_file("d.grp", d.bytes, d.size);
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
    write_file("d.grp", a.bytes, 30);
    CHECK(sheaf_open_detail("d.grp", 0, &s, &e) == SHEAF_ETRUNCATED && s == NULL);
    CHECK(e.finding == SHEAF_FINDING_CUT_DIRECTORY && e.text[0] != '\0');
    remove("d.grp");
}

/* ---- What the library says that its clients would otherwise derive ---- */

/* Each code's kind, at the edges of each range and past them. */
static void finding_kinds(void) {
    const struct {
        int code, kind;
    } rows[] = {
        {0, 0},
        {-1, 0},
        {SHEAF_FINDING_CUT_COUNT, SHEAF_KIND_CUT},
        {SHEAF_FINDING_CUT_DIRECTORY, SHEAF_KIND_CUT},
        {SHEAF_FINDING_NO_ENTRY, SHEAF_KIND_LAYOUT},
        {SHEAF_FINDING_TAIL, SHEAF_KIND_LAYOUT},
        {SHEAF_FINDING_CASE_DUPLICATE, SHEAF_KIND_LAYOUT},
        {SHEAF_FINDING_NOT_GROUP_ORDER, SHEAF_KIND_NOT_GROUP},
        {SHEAF_FINDING_NOT_GROUP_PAST_END, SHEAF_KIND_NOT_GROUP},
        {SHEAF_FINDING_NOT_GROUP_EMPTY, SHEAF_KIND_NOT_GROUP},
        {SHEAF_FINDING_NOT_GROUP_EMPTY + 1, 0},
    };
    for (size_t k = 0; k < sizeof rows / sizeof rows[0]; ++k) {
        if (sheaf_finding_kind(rows[k].code) != rows[k].kind) {
            printf("finding_kinds: code %d gives %d\n", rows[k].code,
                   sheaf_finding_kind(rows[k].code));
        }
        CHECK(sheaf_finding_kind(rows[k].code) == rows[k].kind);
    }
}

/* The refused archive's first error with its entry, from the change that refused it and from
 * an open of a descriptor; a finding on the file as a whole has none. */
static void error_entries(void) {
    archive_t dup =
        archive_of(3, (const char* const[]){"a", "b", "a"}, (const char* const[]){"A", "B", "C"});
    archive_t nosentinel = archive_of(1, (const char* const[]){"a"}, (const char* const[]){"A"});
    nosentinel.bytes[0] = 1; /* the count leaves the sentinel out */
    archive_t clean = archive_of(1, (const char* const[]){"a"}, (const char* const[]){"A"});
    static const unsigned char zeros[64];
    const struct {
        const char* what;
        const void* bytes;
        size_t size;
        int edit_status, open_status; /* sheaf_edit_detail's, sheaf_open_fd_detail's */
        int finding;
        size_t entry;
    } rows[] = {
        {"two members of one name", dup.bytes, dup.size, SHEAF_EDAMAGED, SHEAF_OK,
         SHEAF_FINDING_DUPLICATE, 2},
        {"no sentinel", nosentinel.bytes, nosentinel.size, SHEAF_EDAMAGED, SHEAF_OK,
         SHEAF_FINDING_NO_SENTINEL, SIZE_MAX},
        {"zeros", zeros, sizeof zeros, SHEAF_ENOTGROUP, SHEAF_ENOTGROUP,
         SHEAF_FINDING_NOT_GROUP_EMPTY, SIZE_MAX},
        /* The entry the file ends in. */
        {"cut in its directory", dup.bytes, 30, SHEAF_ETRUNCATED, SHEAF_ETRUNCATED,
         SHEAF_FINDING_CUT_DIRECTORY, 1},
        {"well formed", clean.bytes, clean.size, SHEAF_OK, SHEAF_OK, 0, SIZE_MAX},
    };
    for (size_t k = 0; k < sizeof rows / sizeof rows[0]; ++k) {
        write_file("k.grp", rows[k].bytes, rows[k].size);
        sheaf_writer* w = NULL;
        sheaf_error e;
        const int status = sheaf_edit_detail("k.grp", 0, NULL, &w, &e);
        sheaf_discard(w);
        if (status != rows[k].edit_status || e.entry != rows[k].entry ||
            (status != SHEAF_OK && e.finding != rows[k].finding)) {
            printf("error_entries, %s: status %d, finding %d, entry %zu\n", rows[k].what, status,
                   e.finding, e.entry);
        }
        CHECK(status == rows[k].edit_status && e.status == status);
        CHECK(e.entry == rows[k].entry);
        CHECK(status == SHEAF_OK ? e.finding == 0 && e.text[0] == '\0'
                                 : e.finding == rows[k].finding && e.text[0] != '\0');
        CHECK(e.name == NULL && e.refusal == NULL && e.limit == 0);

        /* The descriptor's open refuses what a reader refuses, and says why as the path's does. */
        const int fd = open("k.grp", O_RDONLY | O_BINARY);
        CHECK(fd >= 0);
        sheaf* s = NULL;
        sheaf_error f;
        const int opened = sheaf_open_fd_detail(fd, &s, &f);
        close(fd);
        CHECK(opened == rows[k].open_status && f.status == opened && f.path == NULL);
        CHECK((opened == SHEAF_OK) == (s != NULL));
        sheaf_close(s);
        if (opened != SHEAF_OK) {
            sheaf_error by_path;
            CHECK(sheaf_open_detail("k.grp", 0, &s, &by_path) == opened);
            CHECK(f.finding == rows[k].finding && f.entry == by_path.entry &&
                  strcmp(f.text, by_path.text) == 0);
        }
    }
    sheaf* s = NULL;
    sheaf_error f;
    errno = 0;
    CHECK(sheaf_open_fd_detail(-1, &s, &f) == SHEAF_ESYSTEM && errno == EBADF && s == NULL);
    CHECK(f.status == SHEAF_ESYSTEM && f.system_error == EBADF && f.path == NULL &&
          f.entry == SIZE_MAX);
    CHECK(sheaf_open_fd_detail(-1, NULL, &f) == SHEAF_EINVAL && f.status == SHEAF_EINVAL);
    remove("k.grp");
}

/* What a writer's refused call was about: the member name, why the name is refused, which limit
 * passed. */
typedef int (*writer_call)(sheaf_writer* w);

static int add_blank(sheaf_writer* w) {
    return sheaf_add_file(w, "kdir/a b");
}
static int add_long(sheaf_writer* w) {
    return sheaf_add_file(w, "kdir/thirteen.byte");
}
static int add_empty(sheaf_writer* w) {
    return sheaf_add_file(w, "absentdir/");
}
static int add_backslash(sheaf_writer* w) {
    return sheaf_add_file(w, "kdir\\x y");
}
static int add_absent(sheaf_writer* w) {
    return sheaf_add_file(w, "kdir/absent");
}
static int add_twice(sheaf_writer* w) {
    sheaf_add_memory(w, "x", "1", 1);
    return sheaf_add_memory(w, "X", "2", 1);
}
static int add_folder_of_folder(sheaf_writer* w) {
    return sheaf_add_file(w, "kdir");
}
static int add_big(sheaf_writer* w) {
    return sheaf_add_memory(w, "big", "x", (size_t)0xFFFFFFFFu);
}
static int add_too_many(sheaf_writer* w) {
    char name[8];
    int status = SHEAF_OK;
    for (unsigned i = 0; i <= SHEAF_MEMBERS_MAX && status == SHEAF_OK; ++i) {
        snprintf(name, sizeof name, "%u", i);
        status = sheaf_add_memory(w, name, "", 0);
    }
    return status;
}
static int remove_absent(sheaf_writer* w) {
    return sheaf_remove(w, "nothere");
}
#ifdef _WIN32
static int add_no_exact_form(sheaf_writer* w) {
    return sheaf_add_file(w, "kdir/\xc4\x81");
}
/* kfold holds "a", then a name without an exact form: no name is left over from "a". */
static int add_folder_no_exact_form(sheaf_writer* w) {
    return sheaf_add_file(w, "kfold");
}
#endif

static void writer_details(void) {
    const struct {
        const char* what;
        writer_call call;
        int status;
        const char* name;    /* NULL for none */
        const char* refusal; /* NULL for none */
        int limit;
    } rows[] = {
        {"blank", add_blank, SHEAF_ENAME, "a b", "octet nul ou blanc", 0},
        {"long", add_long, SHEAF_ENAME, "thirteen.byte", "plus de 12 octets", 0},
        {"empty", add_empty, SHEAF_ENAME, "", "nom vide", 0},
#ifdef _WIN32
        /* The last component as the library cuts it, after either separator. */
        {"backslash", add_backslash, SHEAF_ENAME, "x y", "octet nul ou blanc", 0},
        {"no exact form", add_no_exact_form, SHEAF_ENAME, NULL,
         "pas de forme exacte dans la page de code des archives", 0},
        {"no exact form in a folder", add_folder_no_exact_form, SHEAF_ENAME, NULL,
         "pas de forme exacte dans la page de code des archives", 0},
#else
        {"backslash", add_backslash, SHEAF_ENAME, "kdir\\x y", "separateur de dossier", 0},
#endif
        {"absent", add_absent, SHEAF_ESYSTEM, "absent", NULL, 0},
        {"twice", add_twice, SHEAF_EEXIST, "X", NULL, 0},
        {"folder in the folder", add_folder_of_folder, SHEAF_EINVAL, "sub", NULL, 0},
        {"too big", add_big, SHEAF_ETOOBIG, "big", NULL, SHEAF_LIMIT_BYTES},
        {"too many", add_too_many, SHEAF_ETOOBIG, "65534", NULL, SHEAF_LIMIT_MEMBERS},
        {"remove absent", remove_absent, SHEAF_ENOTFOUND, "nothere", NULL, 0},
    };
    CHECK(mkdir("kdir", 0755) == 0 && mkdir("kdir/sub", 0755) == 0);
#ifdef _WIN32
    CHECK(mkdir("kfold", 0755) == 0);
    write_file("kfold/a", "1", 1);
    FILE* lacking = _wfopen(L"kfold\\\x0101", L"wb");
    CHECK(lacking != NULL);
    if (lacking) {
        fclose(lacking);
    }
#endif
    for (size_t k = 0; k < sizeof rows / sizeof rows[0]; ++k) {
#ifdef _WIN32
        /* A code page that holds every character (UTF-8) has an exact form for each. */
        if (GetACP() != 1252 &&
            (rows[k].call == add_no_exact_form || rows[k].call == add_folder_no_exact_form)) {
            continue;
        }
#endif
        sheaf_writer* w = NULL;
        CHECK(sheaf_edit("k.grp", SHEAF_CREATE, &w) == SHEAF_OK);
        const int status = rows[k].call(w);
        sheaf_error e;
        sheaf_writer_error_detail(w, &e);
        const int name_right =
            rows[k].name ? e.name && strcmp(e.name, rows[k].name) == 0 : e.name == NULL;
        const int refusal_right = rows[k].refusal
                                      ? e.refusal && strcmp(e.refusal, rows[k].refusal) == 0
                                      : e.refusal == NULL;
        if (status != rows[k].status || !name_right || !refusal_right || e.limit != rows[k].limit) {
            printf("writer_details, %s: status %d, name %s, refusal %s, limit %d\n", rows[k].what,
                   status, e.name ? e.name : "(none)", e.refusal ? e.refusal : "(none)", e.limit);
        }
        CHECK(status == rows[k].status && e.status == status);
        CHECK(name_right && refusal_right && e.limit == rows[k].limit);
        CHECK(e.finding == 0 && e.entry == SIZE_MAX);
        /* A call that succeeds after it leaves the last failure as it was. */
        if (status != SHEAF_ETOOBIG) {
            CHECK(sheaf_add_memory(w, "fine", "1", 1) == SHEAF_OK);
            sheaf_error after;
            sheaf_writer_error_detail(w, &after);
            CHECK(after.status == status && after.limit == e.limit &&
                  (e.name ? after.name && strcmp(after.name, e.name) == 0 : after.name == NULL));
        }
        sheaf_discard(w);
    }
    /* A writer with no failure says nothing. */
    sheaf_writer* w = NULL;
    CHECK(sheaf_edit("k.grp", SHEAF_CREATE, &w) == SHEAF_OK);
    sheaf_error e;
    sheaf_writer_error_detail(w, &e);
    CHECK(e.status == SHEAF_OK && e.name == NULL && e.refusal == NULL && e.limit == 0 &&
          e.entry == SIZE_MAX);
    sheaf_discard(w);
    rmdir("kdir/sub");
    rmdir("kdir");
#ifdef _WIN32
    remove("kfold/a");
    _wremove(L"kfold\\\x0101");
    rmdir("kfold");
#endif
}

/* ---- Careless callers ---- */

static void careless_calls(void) {
    archive_t a = archive_of(2, (const char* const[]){"a", "b"}, (const char* const[]){"A", "B"});
    sheaf* s = NULL;
    CHECK(sheaf_open_memory(a.bytes, a.size, &s) == SHEAF_OK);

    /* A NULL among the names or the excludes is a bad argument, not a crash. */
    const char* const with_null[] = {"a", NULL};
    const struct {
        sheaf_selection selection;
    } rows[] = {
        {{with_null, 2, NULL, 0, 0}},
        {{NULL, 0, with_null, 2, 0}},
        {{with_null + 1, 1, with_null, 1, SHEAF_MATCH_IGNORE_CASE}},
    };
    for (size_t r = 0; r < sizeof rows / sizeof rows[0]; ++r) {
        size_t chosen[2], n = 99;
        CHECK(sheaf_select(s, &rows[r].selection, chosen, &n, NULL) == SHEAF_EINVAL);
    }
    sheaf_close(s);

    /* The detail's path outlives the next failure on the handle, which another thread may make
     * at any time: it is the handle's until sheaf_close. */
    CHECK(sheaf_open_memory(a.bytes, a.size, &s) == SHEAF_OK);
    const char* folders[] = {"absent-folder-named-at-length-1", "absent-folder-named-at-length-2",
                             "absent-folder-named-at-length-3"};
    sheaf_error first;
    for (size_t k = 0; k < 3; ++k) {
        sheaf_extract_options o = {0};
        o.directory = folders[k];
        CHECK(sheaf_extract(s, &o, NULL, NULL) == SHEAF_ESYSTEM);
        sheaf_error e;
        sheaf_error_detail(s, k == 0 ? &first : &e);
    }
    CHECK(first.path && strcmp(first.path, folders[0]) == 0);
    sheaf_close(s);

    /* A refused argument is the writer's last failure too, as it is a reading handle's: the
     * detail never tells of an older one. */
    remove("c.grp");
    sheaf_writer* w = NULL;
    CHECK(sheaf_edit("c.grp", SHEAF_CREATE, &w) == SHEAF_OK);
    for (int k = 0; k < 3; ++k) {
        CHECK(sheaf_add_memory(w, "", "x", 1) == SHEAF_ENAME);
        const int status = k == 0   ? sheaf_add_memory(w, NULL, "x", 1)
                           : k == 1 ? sheaf_add_file(w, NULL)
                                    : sheaf_remove(w, NULL);
        sheaf_error e;
        sheaf_writer_error_detail(w, &e);
        CHECK(status == SHEAF_EINVAL && e.status == SHEAF_EINVAL && e.path == NULL);
    }
    sheaf_discard(w);
}

/* A status other than SHEAF_ESYSTEM that comes with the code the system would give of it sets
 * errno to that code, which the programs turn into their reason, while the detail keeps no
 * system code for it. */
static sheaf_writer* coded_writer(const char* archive, int flags) {
    sheaf_writer* w = NULL;
    remove(archive);
    CHECK(sheaf_edit(archive, flags, &w) == SHEAF_OK);
    return w;
}

static int add_coded_folder(void) {
    sheaf_writer* w = coded_writer("e.grp", SHEAF_CREATE);
    errno = 0;
    const int status = sheaf_add_file(w, "efold");
    const int error = errno;
    sheaf_error e;
    sheaf_writer_error_detail(w, &e);
    CHECK(e.status == SHEAF_EINVAL && e.system_error == 0);
    sheaf_discard(w);
    errno = error;
    return status;
}

static int commit_onto_taken(void) {
    sheaf_writer* first = coded_writer("e.grp", SHEAF_CREATE | SHEAF_EXCLUSIVE);
    sheaf_writer* second = NULL;
    CHECK(sheaf_edit("e.grp", SHEAF_CREATE | SHEAF_EXCLUSIVE, &second) == SHEAF_OK);
    CHECK(sheaf_commit(first, NULL, NULL) == SHEAF_OK);
    errno = 0;
    return sheaf_commit(second, NULL, NULL);
}

static void codes_with_other_statuses(void) {
    const struct {
        const char* name;
        int (*call)(void);
        int status, error;
    } rows[] = {
        {"folder in the folder", add_coded_folder, SHEAF_EINVAL, EISDIR},
        {"exclusive commit onto a name taken", commit_onto_taken, SHEAF_EEXIST, EEXIST},
    };
    rmdir("efold/sub");
    rmdir("efold");
    CHECK(mkdir("efold", 0755) == 0 && mkdir("efold/sub", 0755) == 0);
    for (size_t k = 0; k < sizeof rows / sizeof rows[0]; ++k) {
        const int status = rows[k].call();
        const int error = errno;
        if (status != rows[k].status || error != rows[k].error) {
            printf("%s: status %d, errno %d\n", rows[k].name, status, error);
        }
        CHECK(status == rows[k].status && error == rows[k].error);
    }
    rmdir("efold/sub");
    rmdir("efold");
    remove("e.grp");
}

/* ---- A reading function as the source ---- */

/* The bytes of an archive and, past them up to the size opened with, zeros: a large file whose
 * tail no call should read. fail_from: reads reaching that offset fail. */
typedef struct {
    const archive_t* a;
    uint64_t fail_from;
    uint64_t bytes_read;
} reader_source_t;

static int64_t read_source(void* context, uint64_t offset, void* buf, size_t n) {
    reader_source_t* r = (reader_source_t*)context;
    if (offset + n > r->fail_from) {
        return -1;
    }
    for (size_t k = 0; k < n; ++k) {
        const uint64_t at = offset + k;
        ((unsigned char*)buf)[k] = at < r->a->size ? r->a->bytes[at] : 0;
    }
    r->bytes_read += n;
    return (int64_t)n;
}

static void reader(void) {
    const char* names[] = {"a.txt", "a.txt", "b.bin"};
    const char* contents[] = {"hello", "x", "0123456789"};
    archive_t a = archive_of(3, names, contents);
    reader_source_t r = {&a, UINT64_MAX, 0};
    sheaf* s = NULL;
    sheaf_error e;
    CHECK(sheaf_open_reader(NULL, &r, a.size, &s, &e) == SHEAF_EINVAL && s == NULL);

    /* The same members and reads as from memory. */
    CHECK(sheaf_open_reader(read_source, &r, a.size, &s, &e) == SHEAF_OK);
    CHECK(sheaf_count(s) == 3);
    sheaf_member m;
    CHECK(sheaf_member_at(s, 2, &m) == SHEAF_OK && strcmp(m.name, "b.bin") == 0);
    CHECK(m.offset == 2 + 22 * 4 + 6 && m.size == 10 && m.present == 10);
    char buffer[16];
    CHECK(sheaf_read(s, 2, 3, buffer, 4) == 4 && memcmp(buffer, "3456", 4) == 0);
    /* The check through the handle finds what the check of the bytes finds. */
    finding_log_t through = {{0}, {0}, 0}, direct = {{0}, {0}, 0};
    CHECK(sheaf_check_handle(s, log_finding, &through) == 1);
    CHECK(sheaf_check_memory(a.bytes, a.size, log_finding, &direct) == 1);
    CHECK(through.n == direct.n && through.codes[0] == SHEAF_FINDING_DUPLICATE);
    /* Extraction reads through the function too: every member's bytes, one after another. */
    FILE* out = fopen("reader.out", "w+b");
    sheaf_extract_options to_file;
    memset(&to_file, 0, sizeof to_file);
    to_file.flags = SHEAF_TO_FD;
    to_file.fd = fileno(out);
    CHECK(sheaf_extract(s, &to_file, NULL, NULL) == SHEAF_OK);
    char extracted[32] = {0};
    rewind(out);
    CHECK(fread(extracted, 1, sizeof extracted, out) == 16);
    CHECK(memcmp(extracted, "hellox0123456789", 16) == 0);
    fclose(out);
    remove("reader.out");
    /* A read that fails after the open: EIO, and the handle says so. */
    r.fail_from = m.offset + 5;
    errno = 0;
    CHECK(sheaf_read(s, 2, 0, buffer, 10) == SHEAF_ESYSTEM && errno == EIO);
    sheaf_error_detail(s, &e);
    CHECK(e.status == SHEAF_ESYSTEM && e.system_error == EIO);
    sheaf_close(s);

    /* A directory that cannot be read, or that the size cuts. */
    r.fail_from = 10;
    CHECK(sheaf_open_reader(read_source, &r, a.size, &s, &e) == SHEAF_ESYSTEM && s == NULL);
    CHECK(e.status == SHEAF_ESYSTEM && e.system_error == EIO && e.path == NULL);
    CHECK(sheaf_check_reader(read_source, &r, a.size, NULL, NULL) == SHEAF_ESYSTEM);
    r.fail_from = UINT64_MAX;
    CHECK(sheaf_open_reader(read_source, &r, 30, &s, &e) == SHEAF_ETRUNCATED && s == NULL);
    CHECK(e.finding == SHEAF_FINDING_CUT_DIRECTORY);
    /* What cannot be opened is checked all the same, as the check of its bytes. */
    finding_log_t cut = {{0}, {0}, 0};
    CHECK(sheaf_check_reader(NULL, &r, 30, log_finding, &cut) == SHEAF_EINVAL);
    CHECK(sheaf_check_reader(read_source, &r, 30, log_finding, &cut) == 1);
    CHECK(cut.n == 1 && cut.codes[0] == SHEAF_FINDING_CUT_DIRECTORY);

    /* A source of 3 GiB whose last member runs to its end: the open reads one block, not the
     * member; a piece of the member is read alone. */
    archive_t big = archive_of(1, names, contents);
    const uint64_t size = UINT64_C(3) << 30;
    big.size = 2;
    add_entry(&big, "big", 2 + 22 * 2);
    add_entry(&big, "!SENTINEL!", (uint32_t)size);
    reader_source_t rb = {&big, UINT64_MAX, 0};
    CHECK(sheaf_open_reader(read_source, &rb, size, &s, &e) == SHEAF_OK);
    CHECK(rb.bytes_read <= 65536);
    CHECK(sheaf_member_at(s, 0, &m) == SHEAF_OK && m.present == (uint32_t)size - 46);
    rb.bytes_read = 0;
    CHECK(sheaf_read(s, 0, m.present - 3, buffer, 16) == 3 && rb.bytes_read == 3);
    sheaf_close(s);
}

/* ---- Streams: archives read forward only, and written to a pipe ---- */

/* A stream of the bytes of an archive's directory, then data made up as it goes (byte k is
 * k * 7 mod 256), to total, handed out chunk bytes at a time at most. */
typedef struct {
    const archive_t* head;
    uint64_t total, pos;
    size_t chunk;
    int fail; /* non-zero: the first read fails, EIO */
} made_stream_t;

static unsigned char made_byte(const made_stream_t* m, uint64_t k) {
    const size_t room = sizeof m->head->bytes;
    return k < m->head->size && k < room ? m->head->bytes[(size_t)k % room]
                                         : (unsigned char)(k * 7);
}

static int64_t read_made(void* context, void* buf, size_t n) {
    made_stream_t* m = (made_stream_t*)context;
    if (m->fail) {
        errno = EIO;
        return SHEAF_ESYSTEM;
    }
    size_t k = 0;
    while (k < n && k < m->chunk && m->pos < m->total) {
        ((unsigned char*)buf)[k++] = made_byte(m, m->pos++);
    }
    return (int64_t)k;
}

/* A stream function that answers every call with the same value, however wrong. */
static int64_t read_lying(void* context, void* buf, size_t n) {
    (void)buf;
    (void)n;
    errno = 0;
    return *(const int64_t*)context;
}

/* Whether the file holds bytes from..from+n of the made stream. */
static int holds_made(const char* path, const made_stream_t* m, uint64_t from, size_t n) {
    static unsigned char bytes[300000];
    if (read_file(path, bytes, sizeof bytes) != n) {
        return 0;
    }
    for (size_t k = 0; k < n; ++k) {
        if (bytes[k] != made_byte(m, from + k)) {
            return 0;
        }
    }
    return 1;
}

static void streams(void) {
    /* Read in chunks of every awkward size: the members as the bytes in memory give them. */
    const char* names[] = {"a", "b", "c"};
    const char* contents[] = {"AA", "BBB", "CCCC"};
    const archive_t small = archive_of(3, names, contents);
    const size_t chunks[] = {1, 7, 22, 65536};
    for (size_t c = 0; c < sizeof chunks / sizeof chunks[0]; ++c) {
        made_stream_t m = {&small, small.size, 0, chunks[c], 0};
        sheaf* s = NULL;
        sheaf* file = NULL;
        CHECK(sheaf_open_stream(read_made, &m, 0, &s, NULL) == SHEAF_OK);
        CHECK(sheaf_open_memory(small.bytes, small.size, &file) == SHEAF_OK);
        CHECK(sheaf_count(s) == 3);
        for (size_t i = 0; i < 3; ++i) {
            sheaf_member a, b;
            CHECK(sheaf_member_at(s, i, &a) == SHEAF_OK && sheaf_member_at(file, i, &b) == 0);
            CHECK(strcmp(a.name, b.name) == 0 && a.offset == b.offset && a.size == b.size);
            CHECK(a.present == b.present);
        }
        char bytes[8];
        CHECK(sheaf_read(s, 2, 1, bytes, sizeof bytes) == 3 && memcmp(bytes, "CCC", 3) == 0);
        sheaf_close(file);
        sheaf_close(s);
    }

    /* A cut archive read to its end lists as the file does. */
    made_stream_t cut = {&small, small.size - 3, 0, 5, 0};
    sheaf* s = NULL;
    CHECK(sheaf_open_stream(read_made, &cut, SHEAF_STREAM_TO_END, &s, NULL) == SHEAF_OK);
    sheaf_member m;
    CHECK(sheaf_member_at(s, 2, &m) == SHEAF_OK && m.size == 4 && m.present == 1);
    sheaf_info info;
    sheaf_info_of(s, &info);
    CHECK(info.file_size == small.size - 3);
    sheaf_close(s);

    /* A source that fails: its status and errno. */
    made_stream_t failing = {&small, small.size, 0, 5, 1};
    sheaf_error error;
    CHECK(sheaf_open_stream(read_made, &failing, 0, &s, &error) == SHEAF_ESYSTEM && errno == EIO &&
          s == NULL && error.system_error == EIO);
    CHECK(sheaf_open_stream(NULL, NULL, 0, &s, NULL) == SHEAF_EINVAL);
    /* Any negative answer fails at once: a status of ours as it is, any other a failed read. */
    const int64_t lies[] = {INT64_MIN,
                            -(INT64_C(1) << 32),
                            -INT64_C(4294967295),
                            -INT64_C(2147483649),
                            -INT64_C(4294967309),
                            -14};
    for (size_t k = 0; k < sizeof lies / sizeof lies[0]; ++k) {
        errno = 0;
        CHECK(sheaf_open_stream(read_lying, (void*)&lies[k], 0, &s, NULL) == SHEAF_ESYSTEM &&
              errno == EIO && s == NULL);
    }
    const int64_t stopped = SHEAF_ESTOPPED;
    CHECK(sheaf_open_stream(read_lying, (void*)&stopped, 0, &s, NULL) == SHEAF_ESTOPPED);

    /* A first member read in pieces from the start: from the bytes kept, then on from the
     * stream where they end, as nothing past them has been taken. */
    archive_t first;
    first.size = 0;
    add_little_endian_16(&first, 3);
    add_entry(&first, "A", 68);
    add_entry(&first, "B", 68 + 100000);
    add_entry(&first, "!SENTINEL!", 68 + 100001);
    made_stream_t pieces = {&first, 68 + 100001, 0, 65536, 0};
    CHECK(sheaf_open_stream(read_made, &pieces, 0, &s, NULL) == SHEAF_OK);
    int all_right = 1;
    for (uint64_t at = 0; at < 100000; at += 1000) {
        unsigned char piece[1000];
        all_right &= sheaf_read(s, 0, at, piece, sizeof piece) == 1000 &&
                     piece[999] == made_byte(&pieces, 68 + at + 999) &&
                     piece[0] == made_byte(&pieces, 68 + at);
    }
    CHECK(all_right);
    sheaf_close(s);

    /* Data that the pass has gone by when a member needs them: "one" holds 0 .. 200000,
     * "two" wraps (refused), "three" starts inside one's bytes. With SHEAF_OVERLAP both are
     * written, three from a spool; a second pass has nothing to read. */
    archive_t over;
    over.size = 0;
    add_little_endian_16(&over, 4);
    const uint32_t d = 2 + 4 * 22;
    add_entry(&over, "one", d);
    add_entry(&over, "two", d + 200000);
    add_entry(&over, "three", d + 100000);
    add_entry(&over, "!SENTINEL!", d + 250000);
    made_stream_t behind = {&over, d + 250000, 0, 4096, 0};
    CHECK(sheaf_open_stream(read_made, &behind, 0, &s, NULL) == SHEAF_OK);
    sheaf_extract_options o;
    memset(&o, 0, sizeof o);
    o.directory = "sout";
    o.flags = SHEAF_OVERLAP;
    mkdir("sout", 0777);
    CHECK(sheaf_extract(s, &o, NULL, NULL) == SHEAF_ETOOBIG);
    CHECK(holds_made("sout/one", &behind, d, 200000));
    CHECK(holds_made("sout/three", &behind, d + 100000, 150000));
    CHECK(sheaf_extract(s, &o, NULL, NULL) == SHEAF_ESYSTEM && errno == ESPIPE);
    char bytes[4];
    CHECK(sheaf_read(s, 0, 0, bytes, 4) == 4 && bytes[0] == (char)made_byte(&behind, d));
    CHECK(sheaf_read(s, 0, 199990, bytes, 4) == SHEAF_ESYSTEM && errno == ESPIPE);
    sheaf_close(s);
    remove("sout/one");
    remove("sout/three");

    /* Read forward: a member past the bytes kept, then one before where the stream stands. */
    behind.pos = 0;
    CHECK(sheaf_open_stream(read_made, &behind, 0, &s, NULL) == SHEAF_OK);
    CHECK(sheaf_read(s, 2, 1000, bytes, 4) == 4 &&
          bytes[0] == (char)made_byte(&behind, d + 101000));
    CHECK(sheaf_read(s, 0, 90000, bytes, 4) == SHEAF_ESYSTEM && errno == ESPIPE);
    sheaf_close(s);

#ifndef _WIN32
    /* Written to a pipe: the bytes a file gets; a file that grew after it was added cuts the
     * stream and fails the commit with its event. */
    int ends[2];
    CHECK(pipe(ends) == 0);
    sheaf_writer* w = NULL;
    CHECK(sheaf_create_fd(ends[1], 0, &w) == SHEAF_OK);
    for (int i = 0; i < 3; ++i) {
        CHECK(sheaf_add_memory(w, names[i], contents[i], strlen(contents[i])) == SHEAF_OK);
    }
    CHECK(sheaf_commit(w, NULL, NULL) == SHEAF_OK);
    close(ends[1]);
    unsigned char piped[4096];
    CHECK(read(ends[0], piped, sizeof piped) == (ssize_t)small.size &&
          memcmp(piped, small.bytes, small.size) == 0);
    close(ends[0]);

    CHECK(pipe(ends) == 0);
    write_file("grows", "1234", 4);
    CHECK(sheaf_create_fd(ends[1], 0, &w) == SHEAF_OK);
    CHECK(sheaf_add_memory(w, "first", "xyz", 3) == SHEAF_OK);
    CHECK(sheaf_add_file(w, "grows") == SHEAF_OK);
    write_file("grows", "123456789", 9);
    event_log_t j = {{0}, 0};
    CHECK(sheaf_commit(w, log_event, &j) == SHEAF_EINVAL);
    CHECK(j.n == 1 && j.kinds[0] == SHEAF_EVENT_FAILED);
    close(ends[1]);
    const ssize_t got = read(ends[0], piped, sizeof piped);
    CHECK(got >= 0 && got < 2 + 3 * 22 + 3 + 4);
    close(ends[0]);
    remove("grows");

    /* A terminal is refused where one is at hand. */
    const int terminal = open("/dev/tty", O_WRONLY);
    if (terminal >= 0) {
        CHECK(sheaf_create_fd(terminal, 0, &w) == SHEAF_EINVAL && w == NULL);
        close(terminal);
    }
#endif
}

/* A long member read from a stream: events inside it every 64 MiB, as from a file. */
static void stream_progress(void) {
    archive_t head;
    head.size = 0;
    add_little_endian_16(&head, 3);
    const uint32_t start = 2 + 3 * 22;
    add_entry(&head, "big", start);
    add_entry(&head, "s", start + BIG_MEMBER);
    add_entry(&head, "!SENTINEL!", start + BIG_MEMBER + 1);
    made_stream_t m = {&head, start + BIG_MEMBER + 1u, 0, 1u << 20, 0};
    sheaf* s = NULL;
    CHECK(sheaf_open_stream(read_made, &m, 0, &s, NULL) == SHEAF_OK);
#ifdef _WIN32
    const int sink = open("NUL", O_WRONLY | O_BINARY);
#else
    const int sink = open("/dev/null", O_WRONLY);
#endif
    sheaf_extract_options o;
    memset(&o, 0, sizeof o);
    o.flags = SHEAF_TO_FD;
    o.fd = sink;
    progress_log_t p = fresh_log(0);
    CHECK(sheaf_extract(s, &o, log_progress, &p) == SHEAF_OK);
    CHECK(p.orderly && p.inside == (int)(BIG_MEMBER / (64u << 20)) && p.ends == 2);
    CHECK(p.bytes_done == BIG_MEMBER + 1u && p.bytes_total == BIG_MEMBER + 1u);
    close(sink);
    sheaf_close(s);
}

int main(int argc, char** argv) {
    if (argc > 1 && chdir(argv[1]) != 0) {
        return 2;
    }
    const char* left_over[] = {"out/a", "out/c", "out/p", "out/g", "w.grp", "c",     "d.grp",
                               "n.grp", "s.grp", "r.grp", "r",     "r.new", "x.grp", "l.grp",
                               "t.grp", "k.grp", "v.grp", "v.src", "v.big"};
    for (size_t k = 0; k < sizeof left_over / sizeof left_over[0]; ++k) {
        remove(left_over[k]);
    }
    CHECK(strcmp(sheaf_version(), "0.94") == 0);
    CHECK(strcmp(sheaf_strerror(SHEAF_ENAME), sheaf_strerror(SHEAF_OK)) != 0);
    members();
    extraction();
    check();
    overlap();
    writer();
#ifndef _WIN32
    shrink();
    writer_over_descriptors();
#endif
    limits();
    stop();
    progress();
    names();
    same_names();
    selection();
    failures();
    more_failures();
    finding_kinds();
    error_entries();
    writer_details();
    careless_calls();
    codes_with_other_statuses();
    reader();
    streams();
    stream_progress();
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
