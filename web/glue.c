/* The few calls that JavaScript cannot make over sheaf.h alone: the reading function that
 * hands each read to the JavaScript source, the members' fields in one table, and the check's
 * findings and a failure's detail as plain values. Nothing here reaches below sheaf.h. */
#include "sheaf.h"

#include <emscripten.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The read goes to the source that JavaScript registered under that number; it answers from
 * the bytes it fetched already, or says that it needs them (a negative count). */
EM_JS(double, web_source_read, (int source, double offset, void* buf, size_t n),
      { return Module.read_source(source, offset, buf, n); })

EM_JS(void, web_take_finding,
      (int sink, int error, double entry, double byte, int code, const char* text,
       const char* name),
      { Module.take_finding(sink, error, entry, byte, code, text, name); })

static int64_t read_from_source(void* context, uint64_t offset, void* buf, size_t n) {
    return (int64_t)web_source_read((int)(intptr_t)context, (double)offset, buf, n);
}

/* A failure's detail, kept by JavaScript between the call and its reading of it. */
EMSCRIPTEN_KEEPALIVE sheaf_error* web_error_new(void) {
    return calloc(1, sizeof(sheaf_error));
}

EMSCRIPTEN_KEEPALIVE int web_error_status(const sheaf_error* e) {
    return e->status;
}

EMSCRIPTEN_KEEPALIVE int web_error_system(const sheaf_error* e) {
    return e->system_error;
}

EMSCRIPTEN_KEEPALIVE int web_error_finding(const sheaf_error* e) {
    return e->finding;
}

EMSCRIPTEN_KEEPALIVE double web_error_entry(const sheaf_error* e) {
    return e->entry == SIZE_MAX ? -1 : (double)e->entry;
}

EMSCRIPTEN_KEEPALIVE const char* web_error_text(const sheaf_error* e) {
    return e->text;
}

EMSCRIPTEN_KEEPALIVE const char* web_error_name(const sheaf_error* e) {
    return e->name;
}

EMSCRIPTEN_KEEPALIVE const char* web_error_refusal(const sheaf_error* e) {
    return e->refusal;
}

EMSCRIPTEN_KEEPALIVE int web_error_limit(const sheaf_error* e) {
    return e->limit;
}

/* Opens the archive that JavaScript source number source reads, of size bytes. */
EMSCRIPTEN_KEEPALIVE sheaf* web_open(int source, double size, sheaf_error* error) {
    sheaf* archive = NULL;
    if (sheaf_open_reader(read_from_source, (void*)(intptr_t)source, (uint64_t)size, &archive,
                          error) != SHEAF_OK) {
        return NULL;
    }
    return archive;
}

/* Fields a member in the table web_members fills. */
enum { web_member_fields = 7 };

/* Every member's name (its address), entry, offset, size, present bytes, whether its name is
 * refused and whether its size wrapped, web_member_fields values a member, into table. */
EMSCRIPTEN_KEEPALIVE void web_members(const sheaf* archive, uint32_t* table) {
    const size_t n = sheaf_count(archive);
    for (size_t i = 0; i < n; ++i) {
        sheaf_member m;
        sheaf_member_at(archive, i, &m);
        uint32_t* row = table + i * web_member_fields;
        row[0] = (uint32_t)(uintptr_t)m.name;
        row[1] = m.entry;
        row[2] = m.offset;
        row[3] = m.size;
        row[4] = m.present;
        row[5] = (uint32_t)m.refused;
        row[6] = (uint32_t)sheaf_member_wrapped(archive, i);
    }
}

/* The totals: file size (as a double, exact up to 2^53), entries, counted, total. */
EMSCRIPTEN_KEEPALIVE double web_info(const sheaf* archive, uint32_t* counts) {
    sheaf_info info;
    sheaf_info_of(archive, &info);
    counts[0] = info.entries;
    counts[1] = info.counted;
    counts[2] = info.total;
    return (double)info.file_size;
}

static int give_finding(const sheaf_finding* f, void* context) {
    web_take_finding((int)(intptr_t)context, f->error, f->entry == SIZE_MAX ? -1 : (double)f->entry,
                     (double)f->byte, f->code, f->text, f->name);
    return 0;
}

/* The check of the handle, each finding handed to JavaScript sink number sink. */
EMSCRIPTEN_KEEPALIVE int web_check(const sheaf* archive, int sink) {
    return sheaf_check_handle(archive, give_finding, (void*)(intptr_t)sink);
}

/* The check of what JavaScript source number source reads, of size bytes, opened or not. */
EMSCRIPTEN_KEEPALIVE int web_check_source(int source, double size, int sink) {
    return sheaf_check_reader(read_from_source, (void*)(intptr_t)source, (uint64_t)size,
                              give_finding, (void*)(intptr_t)sink);
}

/* What sheaf -x would refuse, with the status it refuses it with, into statuses (one int a
 * member, 0 for none). Bytes that overlap another member's are what an extraction finds out
 * over the chosen members as a whole: one to a device that drops everything, over a source that
 * JavaScript has set to fail every read, decides them without reading a byte or making a file.
 * Then, in the order sheaf -x refuses a member in, its name, then its wrapped size, then a name
 * that its write fails on everywhere. */
static int note_refusal(const sheaf_event* e, void* context) {
    if (e->kind == SHEAF_EVENT_REFUSED && e->status == SHEAF_EDAMAGED) {
        ((int*)context)[e->index] = e->status;
    }
    return 0;
}

/* Whether no system makes a file of that name, so that sheaf -x fails on it wherever it runs:
 * an empty name, or one whose last component is empty or "." (a folder). */
static int names_no_file(const char* name) {
    const char* last = strrchr(name, '/');
    last = last ? last + 1 : name;
    return strcmp(last, "") == 0 || strcmp(last, ".") == 0;
}

/* The reason sheaf -x gives after "Erreur d'ecriture du fichier NAME : " for member i refused
 * with status, in the library's words; for a name that no file can bear, the code that the
 * open of it gives (no name: ENOENT; a folder: EISDIR). */
EMSCRIPTEN_KEEPALIVE const char* web_refusal_reason(const sheaf* archive, size_t i, int status) {
    sheaf_member m;
    sheaf_member_at(archive, i, &m);
    if (!m.refused && !sheaf_member_wrapped(archive, i) && names_no_file(m.name)) {
        return sheaf_failure_reason(SHEAF_ESYSTEM, m.name[0] == '\0' ? ENOENT : EISDIR, 1);
    }
    return sheaf_failure_reason(status, 0, 1);
}

EMSCRIPTEN_KEEPALIVE int web_refusals(const sheaf* archive, int* statuses) {
    const int fd = open("/dev/null", O_WRONLY);
    if (fd < 0) {
        return SHEAF_ESYSTEM;
    }
    sheaf_extract_options options;
    memset(&options, 0, sizeof options);
    options.flags = SHEAF_TO_FD;
    options.fd = fd;
    sheaf_extract(archive, &options, note_refusal, statuses);
    close(fd);
    const size_t n = sheaf_count(archive);
    for (size_t i = 0; i < n; ++i) {
        sheaf_member m;
        sheaf_member_at(archive, i, &m);
        if (statuses[i] == 0 && m.refused) {
            statuses[i] = SHEAF_ENAME;
        } else if (statuses[i] == 0 && sheaf_member_wrapped(archive, i)) {
            statuses[i] = SHEAF_ETOOBIG;
        } else if (statuses[i] == 0 && names_no_file(m.name)) {
            statuses[i] = SHEAF_ENAME;
        }
    }
    return SHEAF_OK;
}

/* Members whose names extraction refuses on Linux or on Windows, as the check finds them, so
 * that a zip, which either may unpack, leaves them out: flags gets 1 a member so named, text (of
 * size bytes) the check's words for it. The findings name entries; members are in entry order. */
typedef struct {
    const sheaf* archive;
    int* flags;
    char* text;
    size_t size;
} refused_names;

static int note_refused_name(const sheaf_finding* f, void* context) {
    refused_names* r = context;
    if (f->code != SHEAF_FINDING_REFUSED_NAME) {
        return 0;
    }
    size_t low = 0;
    size_t high = sheaf_count(r->archive);
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        sheaf_member m;
        sheaf_member_at(r->archive, middle, &m);
        if (m.entry < f->entry) {
            low = middle + 1;
        } else if (m.entry > f->entry) {
            high = middle;
        } else {
            r->flags[middle] = 1;
            snprintf(r->text, r->size, "%s", f->text);
            break;
        }
    }
    return 0;
}

EMSCRIPTEN_KEEPALIVE int web_refused_anywhere(const sheaf* archive, int* flags, char* text,
                                              size_t size) {
    refused_names r = {archive, flags, text, size};
    return sheaf_check_handle(archive, note_refused_name, &r);
}

/* sheaf_select over lists of names that JavaScript laid out as arrays of addresses; the
 * selection record is built here, as its layout is the C compiler's. */
EMSCRIPTEN_KEEPALIVE int web_select(const sheaf* archive, const char* const* names, size_t nnames,
                                    const char* const* excludes, size_t nexcludes, int flags,
                                    size_t* chosen, size_t* nchosen, int* unchosen) {
    sheaf_selection selection;
    memset(&selection, 0, sizeof selection);
    selection.names = names;
    selection.nnames = nnames;
    selection.excludes = excludes;
    selection.nexcludes = nexcludes;
    selection.flags = flags;
    return sheaf_select(archive, &selection, chosen, nchosen, unchosen);
}
