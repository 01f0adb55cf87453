/* libsheaf: reading, extracting, checking and changing group files.
 *
 * A group file is a 2-byte entry count, a directory of 22-byte entries (a member's name and
 * the absolute offset of its data) closed by an entry named "!SENTINEL!", and the members'
 * data. A member's size is the next entry's offset minus its own, modulo 2^32.
 *
 * Conventions, for every call:
 * - A status is SHEAF_OK (0) or a negative SHEAF_E... code; sheaf_strerror gives its text.
 *   Where a system call failed the status is SHEAF_ESYSTEM and errno holds the system's code
 *   (mapped from GetLastError on Windows).
 * - Nothing is printed, nothing exits, no global state is kept, and no C++ exception crosses
 *   this interface. Member names are the archive's bytes. Paths are byte strings passed to
 *   the system unchanged on POSIX; on Windows they are UTF-8, opened through the wide calls
 *   (any length, no character replaced by a near one), and member names are text in the ANSI
 *   code page (sheaf_name_from_text turns what a user typed into one).
 * - Threads: a sheaf handle is never changed after sheaf_open returns, so sheaf_count,
 *   sheaf_info_of, sheaf_member_at, sheaf_find, sheaf_read and sheaf_extract may be called from
 *   several threads on one handle at once (reads are made at explicit offsets, with no shared
 *   position). sheaf_close must not race any of them. A sheaf_writer belongs to one thread at a
 *   time, and so does a handle of sheaf_open_stream, which its reads move forward. Distinct
 *   handles share nothing.
 */
#ifndef SHEAF_H
#define SHEAF_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(SHEAF_STATIC)
#ifdef SHEAF_BUILDING
#define SHEAF_API __declspec(dllexport)
#else
#define SHEAF_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define SHEAF_API __attribute__((visibility("default")))
#else
#define SHEAF_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define SHEAF_VERSION_MAJOR 0
#define SHEAF_VERSION_MINOR 94
#define SHEAF_VERSION_PATCH 0

/* The most members an archive holds: the count is 16-bit and the sentinel takes one entry. */
#define SHEAF_MEMBERS_MAX 65534
/* The longest member name the packer stores. */
#define SHEAF_NAME_MAX 12

/* The library's version as text, "0.94" say. */
SHEAF_API const char* sheaf_version(void);

/* The text of a status, in English; never NULL. */
SHEAF_API const char* sheaf_strerror(int status);

/* Why a file was not written or read, in French, as the tools say it after "... : ": for
 * SHEAF_ESYSTEM the reason of system_error (an errno value: "disque plein" for ENOSPC, the
 * system's own text for the uncommon ones), else the status's; of_member non-zero for a
 * member's file (a SHEAF_ETOOBIG is then its wrapped size), zero for an archive. Never NULL;
 * the text lives as long as the library, but the system's own text may be overwritten by a
 * later call of strerror. Since 0.95. */
SHEAF_API const char* sheaf_failure_reason(int status, int system_error, int of_member);

enum {
    SHEAF_OK = 0,
    SHEAF_ESYSTEM = -1,    /* a system call failed: errno says why */
    SHEAF_ETRUNCATED = -2, /* the file ends inside its count or its directory */
    SHEAF_ENOTFOUND = -3,  /* no member of that name */
    SHEAF_ENAME = -4,      /* a name the format or a system refuses */
    SHEAF_ETOOBIG = -5,    /* past 65,535 entries or 2^32 - 1 bytes */
    SHEAF_EDAMAGED = -6,   /* the archive has check errors */
    SHEAF_EEXIST = -7,     /* the file or member is there already */
    SHEAF_EBUSY = -8,      /* another change holds the archive */
    SHEAF_EINVAL = -9,     /* a bad argument, or a file of the wrong kind */
    SHEAF_ESTOPPED = -10,  /* a callback asked to stop */
    SHEAF_ENOMEM = -11,    /* out of memory */
    SHEAF_ESELF = -12,     /* a file to add is the archive itself */
    SHEAF_ENOTGROUP = -13  /* the file's directory cannot be a group file's */
};

/* ---- Reading ---------------------------------------------------------------------------- */

typedef struct sheaf sheaf;

/* Opens the group file at path and reads its whole directory. SHEAF_ETRUNCATED when the file
 * ends inside its count or its directory; SHEAF_ENOTGROUP when its directory cannot be a group
 * file's (the file is something else: see "Not a group file" in libsheaf(3); sheaf_check names
 * the rule); SHEAF_EINVAL when path is not a regular file (a folder, a FIFO, a device: none is
 * opened in a way that could block). On success *out is a handle to give to sheaf_close. */
SHEAF_API int sheaf_open(const char* path, sheaf** out);

/* The same over size bytes in memory, SHEAF_ENOTGROUP included. They are not copied: the
 * caller keeps them alive and unchanged until sheaf_close. */
SHEAF_API int sheaf_open_memory(const void* data, size_t size, sheaf** out);

/* The same over a file already open for reading (a POSIX descriptor; on Windows one of
 * msvcrt.dll, the C runtime that libsheaf.dll uses, which a program built with MinGW-w64 shares:
 * the Universal C runtime's descriptors are others), SHEAF_ENOTGROUP included; SHEAF_ESYSTEM,
 * EBADF, for a descriptor that is not open. The handle reads its own duplicate of fd, which the
 * caller may close: it goes on reading the same file, even after another takes its name. */
SHEAF_API int sheaf_open_fd(int fd, sheaf** out);

/* sheaf_open without SHEAF_ENOTGROUP: any file whose count and directory are there is read as
 * the format's reader reads it, whatever its bytes are, as unsheaf has always read them. For a
 * tool that must list and extract exactly what that reader gives; others use sheaf_open. */
SHEAF_API int sheaf_open_any(const char* path, sheaf** out);

/* Releases the handle; NULL does nothing. */
SHEAF_API void sheaf_close(sheaf* archive);

/* What the last call that failed on a handle was about, as libzip's zip_error_t keeps it. */
typedef struct sheaf_error {
    int status;          /* that call's status; SHEAF_OK when no call has failed */
    int system_error;    /* for SHEAF_ESYSTEM the system's code (errno; on Windows mapped from
                            GetLastError), 0 otherwise */
    const char* path;    /* the path it is about (for sheaf_add_memory, the name given), NULL for
                            none; from sheaf_error_detail valid
                            until sheaf_close (another thread's call may fail meanwhile), from
                            sheaf_writer_error_detail until the next call on the writer, and for
                            sheaf_open_detail, sheaf_edit_detail the path given */
    int finding;         /* for SHEAF_ENOTGROUP, SHEAF_ETRUNCATED and SHEAF_EDAMAGED: the code of
                            the first finding that made the file unfit (SHEAF_FINDING_...), 0 for none */
    size_t entry;        /* that finding's directory entry, from 0; SIZE_MAX for none (a finding on
                            the file as a whole, or no finding) */
    char text[256];      /* that finding's text, as sheaf --check prints it after the entry and
                            the byte it names; "" for none */
    const char* name;    /* for a writer: the member name the failed call was about (for
                            sheaf_add_file the one it gives the file at path), NULL where none is
                            known; valid until the next call on the writer */
    const char* refusal; /* for a writer's SHEAF_ENAME: why the name is refused, in French as the
                            tools show it (sheaf_name_refusal's texts, or "pas de forme exacte dans
                            la page de code des archives"); NULL otherwise. Never freed */
    int limit; /* for a writer's SHEAF_ETOOBIG: the limit it would pass (SHEAF_LIMIT_...), 0
                  otherwise */
} sheaf_error;

enum {
    SHEAF_LIMIT_MEMBERS = 1, /* more than SHEAF_MEMBERS_MAX members */
    SHEAF_LIMIT_BYTES        /* data ending past byte 2^32 - 1 */
};

enum { SHEAF_OPEN_ANY = 1 /* sheaf_open_detail reads as sheaf_open_any does */ };

/* sheaf_open (with SHEAF_OPEN_ANY, sheaf_open_any), and on failure what failed into *error
 * (NULL: nothing), the rule that a file breaks included, so that a caller need not read the
 * file again to say why it is refused. */
SHEAF_API int sheaf_open_detail(const char* path, int flags, sheaf** out, sheaf_error* error);

/* sheaf_open_fd, and on failure what failed into *error (NULL: nothing), as sheaf_open_detail
 * gives it; error->path is NULL, as a descriptor has none. */
SHEAF_API int sheaf_open_fd_detail(int fd, sheaf** out, sheaf_error* error);

/* The last failure of a call on the handle (sheaf_read, sheaf_extract, sheaf_check_handle),
 * into *error. Calls made on one handle from several threads at once share it: it is then the
 * last of theirs to fail. */
SHEAF_API void sheaf_error_detail(const sheaf* archive, sheaf_error* error);

typedef struct sheaf_member {
    const char* name; /* NUL-terminated, as read (at most 63 bytes); valid until sheaf_close */
    uint32_t entry;   /* its directory entry, from 0 */
    uint32_t offset;  /* absolute offset of its data */
    uint32_t size;    /* its size, as the tools list it */
    uint32_t present; /* how many of those bytes the file holds (less than size when it is cut) */
    int refused;      /* non-zero when extraction on this system refuses the name */
} sheaf_member;
/* The caller allocates sheaf_member and the library fills it: its size is part of the shared
 * library's ABI, so what a member says beyond it comes through calls of its own. */

/* The members as the tools list them: every entry that the sizing walk reaches and that is
 * not a sentinel, in directory order. */
SHEAF_API size_t sheaf_count(const sheaf* archive);

/* Member index (from 0 to sheaf_count - 1) into *member; SHEAF_EINVAL past the end. */
SHEAF_API int sheaf_member_at(const sheaf* archive, size_t index, sheaf_member* member);

/* Non-zero when member index's size wrapped (the next entry's offset is below its own), which
 * extraction refuses; 0 when it did not, or past the end. */
SHEAF_API int sheaf_member_wrapped(const sheaf* archive, size_t index);

/* The index of the first member named exactly name; SHEAF_ENOTFOUND when there is none. */
SHEAF_API int sheaf_find(const sheaf* archive, const char* name, size_t* index);

/* The index of the last member named exactly name: the one that extraction leaves under that
 * name, as each later member of a name replaces the one before; SHEAF_ENOTFOUND when none. */
SHEAF_API int sheaf_find_last(const sheaf* archive, const char* name, size_t* index);

/* Like pread: up to n bytes of member index from pos within it into buf. Returns the bytes
 * read, which are exactly n or the rest of the member's present bytes, whichever is fewer; 0
 * at or past the member's present bytes; or a negative status. A file that has shrunk since
 * it was opened and no longer holds those bytes gives SHEAF_ESYSTEM with errno EIO, never a
 * short count, so that a loop reading up to present always ends. */
SHEAF_API int64_t sheaf_read(const sheaf* archive, size_t index, uint64_t pos, void* buf, size_t n);

typedef struct sheaf_info {
    uint64_t file_size; /* the archive's size in bytes */
    uint32_t entries;   /* the entry count the file claims, the sentinel included */
    uint32_t counted;   /* the count the tools' totals line gives: the entries the sizing walk
                           reached, less one for each sentinel among them */
    uint32_t total;     /* the members' sizes added up, modulo 2^32 */
} sheaf_info;

/* The archive's totals, as the tools report them. */
SHEAF_API void sheaf_info_of(const sheaf* archive, sheaf_info* info);

/* A source of an archive's bytes read at explicit offsets (a file of a browser, a resource
 * read by HTTP ranges): n bytes from offset into buf. Returns the bytes read, n unless the
 * source ends first, or a negative value when the read failed. Called from the thread of the
 * call that reads (sheaf_open_reader, sheaf_read, sheaf_extract, sheaf_check_handle,
 * sheaf_check_reader), so from several threads at once where they read one handle at once. */
typedef int64_t (*sheaf_read_at_fn)(void* context, uint64_t offset, void* buf, size_t n);

/* sheaf_open_detail over a source of size bytes that read_at reads, SHEAF_ENOTGROUP included:
 * only the count and the directory are read here, and a member's bytes when they are asked
 * for. A failed read gives SHEAF_ESYSTEM with errno EIO, as does a source that ends before
 * size. The caller keeps the source readable until sheaf_close. On failure what failed goes
 * into *error (NULL: nothing); error->path is NULL. */
SHEAF_API int sheaf_open_reader(sheaf_read_at_fn read_at, void* context, uint64_t size, sheaf** out,
                                sheaf_error* error);

/* ---- Extraction ------------------------------------------------------------------------- */

enum {
    SHEAF_EVENT_START = 1, /* a member's file is open, its bytes about to be copied */
    SHEAF_EVENT_WRITTEN,   /* a member written whole and under its name */
    SHEAF_EVENT_TRUNCATED, /* the file ended inside the member: its present bytes were written */
    SHEAF_EVENT_REFUSED,   /* not written: its name, its wrapped size or its bytes overlapping
                              another member's are refused (status) */
    SHEAF_EVENT_KEPT,      /* not written: SHEAF_KEEP and a file of that name exists */
    SHEAF_EVENT_FAILED,    /* not written: a system call failed (status, error; EIO when the
                              file has shrunk since it was opened) */
    SHEAF_EVENT_ADDED,     /* commit: a member added at the end of the new archive */
    SHEAF_EVENT_REPLACED,  /* commit: a member replaced where it stood */
    SHEAF_EVENT_REMOVED,   /* commit: a member removed (offset and size in the old archive) */
    SHEAF_EVENT_PROGRESS,  /* how far a long run is: bytes_done of bytes_total, members_done of
                              members_total; at least every 64 MiB copied and at the end of
                              each member (index and name: the member being copied). The
                              totals are known before the first byte: for sheaf_extract the
                              chosen members' present bytes (a member whose size wrapped counts
                              for none), for sheaf_commit the new archive's bytes, directory
                              included. A member handled but not written counts as done, so
                              the counts never go down and the last event is at the totals.
                              From a stream whose end the run learns (a cut archive),
                              bytes_total is lowered once, to the bytes there were, at the end
                              of the member in which the stream ended */
    SHEAF_EVENT_UNSPOOLED  /* not written: its data lie before data already passed in a stream,
                              and no spool could be made for them (status, error) */
};

typedef struct sheaf_event {
    int kind;         /* SHEAF_EVENT_... */
    size_t index;     /* the member's index (in the new archive for _ADDED and _REPLACED) */
    const char* name; /* valid for the time of the call */
    uint32_t offset, size, written;
    int status; /* why, for _REFUSED and _FAILED */
    int error;  /* the errno, for SHEAF_ESYSTEM */
    /* For _PROGRESS (0 in other events): the bytes the run has copied and will copy in all,
     * and the members it has finished and will handle in all. The library fills this record
     * and passes it by pointer, so fields may be added at its end. */
    uint64_t bytes_done, bytes_total;
    size_t members_done, members_total;
} sheaf_event;

/* Called for each event; a non-zero return stops the run, which returns SHEAF_ESTOPPED. */
typedef int (*sheaf_event_fn)(const sheaf_event* event, void* context);

enum {
    SHEAF_KEEP = 1,     /* keep existing files: a member whose name is taken is not written */
    SHEAF_IN_PLACE = 2, /* write into the file of the member's name directly, as unsheaf does,
                           rather than aside and then named */
    SHEAF_TO_FD = 4,    /* every chosen member's bytes to fd, one after another */
    SHEAF_OVERLAP = 8   /* write members whose bytes overlap another chosen member's too */
};

typedef struct sheaf_extract_options { /* all zero: every member, into the current folder, each
                                          written aside and named once complete */
    const char* directory;             /* NULL: the current folder */
    const size_t* members;             /* member indexes, in any order; NULL: every member */
    size_t nmembers;
    int flags; /* SHEAF_KEEP, SHEAF_IN_PLACE, SHEAF_TO_FD, SHEAF_OVERLAP */
    int fd;    /* with SHEAF_TO_FD (a POSIX descriptor; on Windows a CRT one) */
    /* NULL, or a flag that a signal handler sets: once it is non-zero the member in progress is
     * dropped (nothing of it is left under its name or aside) and the run returns
     * SHEAF_ESTOPPED within a fraction of a second. */
    const volatile sig_atomic_t* stop;
} sheaf_extract_options;

/* Writes the chosen members, in directory order, each to the file of its name beneath the
 * folder. No member lands outside the folder, none is written through a symbolic link or a
 * folder link beneath it, and none replaces the archive itself. Without SHEAF_IN_PLACE, a
 * file under a member's name is the old file or the whole member, whatever stops the run, and
 * a replaced file is a new file (hard links to the old one keep the old bytes). Members are
 * copied in pieces: the memory needed does not grow with their sizes. A run never writes more
 * bytes in all than the archive holds: without SHEAF_OVERLAP, every chosen member whose present
 * bytes overlap another chosen member's (which only a damaged directory gives, as sizes run from
 * one offset to the next) is refused before anything is written (_REFUSED, SHEAF_EDAMAGED); a
 * member of size 0 overlaps nothing, and one whose size wrapped is refused anyway and counts for
 * none. A member that cannot be written gets its event and the run goes on; one whose present
 * bytes the file no longer holds (it shrank since it was opened) is such a member: _FAILED,
 * SHEAF_ESYSTEM, EIO, and nothing of it left under its name. Returns SHEAF_OK
 * when every chosen member was written whole; otherwise the status of the first that was not
 * (SHEAF_ETRUNCATED for a cut member, SHEAF_EEXIST for one kept, SHEAF_ENAME or SHEAF_ETOOBIG
 * for one refused, SHEAF_EDAMAGED for one that overlaps, SHEAF_ESYSTEM for a failed call);
 * SHEAF_ESTOPPED; or SHEAF_ESYSTEM when the folder cannot be opened. options may be NULL; so
 * may on_event. */
SHEAF_API int sheaf_extract(const sheaf* archive, const sheaf_extract_options* options,
                            sheaf_event_fn on_event, void* context);

/* ---- Checking --------------------------------------------------------------------------- */

typedef struct sheaf_finding {
    int error;        /* 0 for a remark: bytes that no reader looks at */
    size_t entry;     /* the directory entry, SIZE_MAX for none */
    uint64_t byte;    /* where in the file */
    int code;         /* stable: one per kind of finding (SHEAF_FINDING_...) */
    const char* text; /* the text that sheaf --check prints, valid for the time of the call */
    const char* name; /* the entry's name, NULL for none */
} sheaf_finding;

enum {
    SHEAF_FINDING_CUT_COUNT = 1,  /* the file ends inside its count */
    SHEAF_FINDING_CUT_DIRECTORY,  /* the file ends inside its directory */
    SHEAF_FINDING_NO_ENTRY,       /* the count is 0 */
    SHEAF_FINDING_SHIFTED,        /* whitespace before an entry's name moves it */
    SHEAF_FINDING_EMPTY_NAME,     /* a name field that starts with 0x00 */
    SHEAF_FINDING_LONG_NAME,      /* a name over 12 bytes runs over the offset */
    SHEAF_FINDING_EARLY_SENTINEL, /* a sentinel before the last entry */
    SHEAF_FINDING_SENTINEL_PAST,  /* the sentinel's offset past the end of the file */
    SHEAF_FINDING_REFUSED_NAME,   /* a name that extraction refuses on Linux or Windows */
    SHEAF_FINDING_DUPLICATE,      /* two members of one name */
    SHEAF_FINDING_IN_DIRECTORY,   /* data inside the count or the directory */
    SHEAF_FINDING_PAST_END,       /* data lying past the end of the file */
    SHEAF_FINDING_WRAPPED,        /* an offset below the one before it */
    SHEAF_FINDING_NO_SENTINEL,    /* no sentinel at all */
    SHEAF_FINDING_SENTINELS,      /* more than one sentinel */
    SHEAF_FINDING_BLANK_END,      /* remark: a name ended by whitespace, not 0x00 */
    SHEAF_FINDING_FILLER,         /* remark: non-zero filler after a name */
    SHEAF_FINDING_IGNORED_BYTE,   /* remark: a non-zero byte that no reader reads */
    SHEAF_FINDING_GAP,            /* remark: bytes between the directory and the data */
    SHEAF_FINDING_TAIL,           /* remark: bytes after the sentinel's offset */
    SHEAF_FINDING_RUNS_PAST_END,  /* a member that starts inside the file but ends past it */
    SHEAF_FINDING_CONTROL_NAME,   /* a name holding a control byte (0x01 to 0x1F) */
    SHEAF_FINDING_CASE_DUPLICATE, /* two names equal but for case, as Windows folds the letters
                                     of code page 1252: one file there */
    /* Not a group file (SHEAF_ENOTGROUP): no sentinel (none read, none at or near where the count
       puts the last entry), and a quarter of the entries read or more (two at least) with data
       inside the count or the directory, or before the entry before them */
    SHEAF_FINDING_NOT_GROUP_ORDER,
    /* Not a group file: no sentinel, and more than half of the entries with data past the end
       of the file */
    SHEAF_FINDING_NOT_GROUP_PAST_END,
    /* Not a group file: the count is 0, and bytes follow it (a file of zeros, say) */
    SHEAF_FINDING_NOT_GROUP_EMPTY
};

/* What kind of finding a code is, so that a caller sorts findings without listing their codes. */
enum {
    SHEAF_KIND_LAYOUT = 1, /* a rule of the layout, on an entry or the file: an error or a remark */
    SHEAF_KIND_CUT,      /* the file ends inside its count or its directory (SHEAF_FINDING_CUT_...):
                            nothing past the cut is read */
    SHEAF_KIND_NOT_GROUP /* a rule that the file is not a group file by (SHEAF_ENOTGROUP,
                            SHEAF_FINDING_NOT_GROUP_...) */
};

/* The kind (SHEAF_KIND_...) of a finding's code, of a sheaf_finding or a sheaf_error; 0 for a
 * code that is no finding's, 0 itself included. */
SHEAF_API int sheaf_finding_kind(int code);

/* Called for each finding, in directory order, the file's own findings last; a non-zero return
 * stops the check, which returns SHEAF_ESTOPPED. */
typedef int (*sheaf_finding_fn)(const sheaf_finding* finding, void* context);

/* Checks the layout of the group file at path. Returns the number of errors (0: clean), or a
 * negative status; a file cut in its count or its directory is a finding, not a status. So is a
 * file that is not a group file (which sheaf_open refuses with SHEAF_ENOTGROUP): its findings
 * are then the rules that it breaks (SHEAF_FINDING_NOT_GROUP_...), and nothing of its entries,
 * which mean nothing. on_finding may be NULL. */
SHEAF_API int sheaf_check(const char* path, sheaf_finding_fn on_finding, void* context);

/* sheaf_check, and the archive's totals into *info (as sheaf_info_of gives them) when the
 * directory was read whole; info may be NULL. */
SHEAF_API int sheaf_check_info(const char* path, sheaf_finding_fn on_finding, void* context,
                               sheaf_info* info);

/* The same over size bytes in memory. */
SHEAF_API int sheaf_check_memory(const void* data, size_t size, sheaf_finding_fn on_finding,
                                 void* context);

/* The same over an open handle: its own file, read through the handle (however its path has
 * changed since it was opened), or its bytes in memory. */
SHEAF_API int sheaf_check_handle(const sheaf* archive, sheaf_finding_fn on_finding, void* context);

/* sheaf_check over a source of size bytes that read_at reads (reader_context its context), a
 * file cut in its directory or not a group file included, as sheaf_check reads a path. */
SHEAF_API int sheaf_check_reader(sheaf_read_at_fn read_at, void* reader_context, uint64_t size,
                                 sheaf_finding_fn on_finding, void* context);

/* ---- Changing --------------------------------------------------------------------------- */

typedef struct sheaf_writer sheaf_writer;

enum {
    SHEAF_CREATE = 1,       /* a new archive, empty, put in place of any file of that name at
                               commit; its folder must be there (SHEAF_ESYSTEM at once) */
    SHEAF_EXCLUSIVE = 2,    /* with CREATE: SHEAF_EEXIST if one is there, from sheaf_edit, or
                               from sheaf_commit when one came meanwhile (it is kept) */
    SHEAF_NO_WAIT = 4,      /* SHEAF_EBUSY at once, rather than waiting, while another change holds
                               the archive */
    SHEAF_DEREFERENCE = 8,  /* a folder added packs the files that links inside it point to,
                               rather than refusing the links */
    SHEAF_GROUP_ONLY = 16,  /* with CREATE: a file there is replaced only when it is empty or
                               a group file (cut in its directory or not a group file:
                               SHEAF_ETRUNCATED or SHEAF_ENOTGROUP from sheaf_edit, with the
                               rule it breaks, before SHEAF_EEXIST), so that a file named as
                               the archive by mistake is kept */
    SHEAF_SKIP_FOLDERS = 32 /* a folder added leaves out the folders inside it, rather than
                               refusing them: sheaf_writer_skipped_at gives each one */
};

/* Starts a change of the archive at path. The change holds an exclusive lock on the archive
 * until sheaf_commit or sheaf_discard, so that two changes never lose one another's work; a
 * second one waits (or, with SHEAF_NO_WAIT, gets SHEAF_EBUSY); the wait is for another change,
 * whichever handle or process holds it, so a thread that starts a second change of an archive it
 * is changing waits for itself. On Windows the lock is named from what only a program that can
 * read the archive knows (its identity, size, date and first bytes), or, for an absent archive,
 * from its folder's identity and its name, so that a creation with SHEAF_CREATE holds it even
 * where no archive is there yet, whatever the spelling of the path. A symbolic link as path is
 * followed: the change goes to the file it names, and the link stays. Without SHEAF_CREATE
 * the archive must exist and check without errors, or SHEAF_EDAMAGED (SHEAF_ETRUNCATED when
 * it is cut in its directory, SHEAF_ENOTGROUP when it is not a group file); the user must be
 * allowed to write it (SHEAF_ESYSTEM, EACCES). Nothing is written before sheaf_commit. */
SHEAF_API int sheaf_edit(const char* path, int flags, sheaf_writer** out);

/* sheaf_edit watching *stop, a flag that a signal handler sets (NULL: sheaf_edit itself). While
 * another change holds the archive the lock is tried every few milliseconds rather than awaited
 * inside the system, where no signal handler could end the wait: once the flag is non-zero
 * (already, or during the wait) the call returns SHEAF_ESTOPPED within a few milliseconds,
 * having changed and created nothing. The writer it makes has sheaf_commit watch the same flag,
 * as sheaf_writer_stop_on would. */
SHEAF_API int sheaf_edit_stop_on(const char* path, int flags, const volatile sig_atomic_t* stop,
                                 sheaf_writer** out);

/* sheaf_edit_stop_on, and on failure what failed into *error (NULL: nothing), the rule that
 * the archive breaks included. */
SHEAF_API int sheaf_edit_detail(const char* path, int flags, const volatile sig_atomic_t* stop,
                                sheaf_writer** out, sheaf_error* error);

/* The last failure of a call on the writer (sheaf_add_file, sheaf_add_memory, sheaf_remove),
 * into *error: the member name it was about, and for SHEAF_ENAME why the name is refused, for
 * SHEAF_ETOOBIG which limit, so that a caller need not derive them from the path.
 * sheaf_commit frees the writer: its status and events say what failed. */
SHEAF_API void sheaf_writer_error_detail(const sheaf_writer* writer, sheaf_error* error);

/* Adds the file at path, named after its last component; a folder adds the regular files
 * directly inside it, in the byte order of their names (SHEAF_EINVAL for a folder or a link
 * inside it). A member added under a name that the archive holds replaces it where it stands;
 * others go at the end, in the order added. SHEAF_ENAME for a name the format or a system
 * refuses, SHEAF_EEXIST for a name added twice (names that differ only in the case of a
 * letter of code page 1252, as Windows folds them, are one name), SHEAF_ETOOBIG past 65,534
 * members or 2^32 - 1 bytes, SHEAF_ESELF for the archive itself (however it is spelled, hard
 * links included), SHEAF_EINVAL for something other than a regular file (errno EISDIR for a
 * folder inside the folder, ELOOP for a link inside it), SHEAF_ESYSTEM for a file that cannot
 * be looked at. On failure nothing of the call is kept. */
SHEAF_API int sheaf_add_file(sheaf_writer* writer, const char* path);

/* sheaf_add_file for the regular file at path, as member name (read as a file's last component
 * would be: sheaf_name_from_text's rule), so that a file whose own name the format refuses can
 * be packed; SHEAF_EINVAL (errno EISDIR) for a folder. */
SHEAF_API int sheaf_add_file_as(sheaf_writer* writer, const char* path, const char* name);

/* The index-th folder that SHEAF_SKIP_FOLDERS left out of the folders added so far, as its
 * path; NULL past the last. Valid until the next call on the writer. */
SHEAF_API const char* sheaf_writer_skipped_at(const sheaf_writer* writer, size_t index);

/* Adds size bytes as member name; the bytes are not copied: the caller keeps them alive until
 * commit or discard. The same rules as sheaf_add_file. */
SHEAF_API int sheaf_add_memory(sheaf_writer* writer, const char* name, const void* data,
                               size_t size);

/* Removes every member of that name; SHEAF_ENOTFOUND when there is none. */
SHEAF_API int sheaf_remove(sheaf_writer* writer, const char* name);

/* Writes the new archive aside, flushes it to the disk and puts it in place of the old one in
 * one step, with the old one's permission bits, owner and group; unchanged members are copied
 * inside the kernel where it can. On any failure the archive is as it was: SHEAF_ESYSTEM with
 * EIO when the old archive has shrunk since sheaf_edit (a program that ignores the lock cut
 * it), and SHEAF_EEXIST for SHEAF_CREATE | SHEAF_EXCLUSIVE when a file took the name since
 * sheaf_edit (the new archive takes the name only where none is, in one step). While the new
 * archive is written aside, on_event (which may be NULL) hears _PROGRESS events, whose
 * non-zero return stops the commit (SHEAF_ESTOPPED, the archive as it was). Once the new
 * archive is in place, on_event hears one _REPLACED or _ADDED event a
 * member that came in, in the new archive's order, then one _REMOVED event a member removed;
 * a non-zero return there only stops the events, as the archive is changed already. When an
 * added file cannot be read, or is no longer the file or the size it was when added, or has
 * changed since (on POSIX its change time, which a file made under its name anew has too), a
 * _FAILED event whose name is that file's path comes before the status. Always frees the
 * writer. */
SHEAF_API int sheaf_commit(sheaf_writer* writer, sheaf_event_fn on_event, void* context);

/* Makes sheaf_commit watch *stop, a flag that a signal handler sets: once it is non-zero (up to
 * the instant the new archive, on the disk, takes the archive's name) the new archive written
 * aside is removed, the archive stays as it was, and the commit returns SHEAF_ESTOPPED within
 * a fraction of a second (the writer is freed as always). */
SHEAF_API void sheaf_writer_stop_on(sheaf_writer* writer, const volatile sig_atomic_t* stop);

/* Drops the change: nothing is written, the lock is released, the writer freed. NULL does
 * nothing. */
SHEAF_API void sheaf_discard(sheaf_writer* writer);

/* How many members the new archive would hold if committed now, and their sizes added up. */
SHEAF_API size_t sheaf_writer_count(const sheaf_writer* writer);
SHEAF_API uint64_t sheaf_writer_total(const sheaf_writer* writer);

/* After a SHEAF_ETOOBIG past SHEAF_LIMIT_MEMBERS: how many members the new archive would have
 * held with the refused addition, every file of a folder counted; 0 before any such refusal. */
SHEAF_API size_t sheaf_writer_count_asked(const sheaf_writer* writer);

/* The path that the last failed sheaf_add_file was about (a file inside a folder, the folder
 * itself, or the path given), and for SHEAF_EEXIST the path that brought the name in first;
 * NULL where there is none. Valid until the next call on the writer. */
SHEAF_API const char* sheaf_writer_failed_path(const sheaf_writer* writer);
SHEAF_API const char* sheaf_writer_first_path(const sheaf_writer* writer);

/* The name of member index of the archive the writer would write now (in its order), or NULL
 * past the end. Valid until the next call on the writer. */
SHEAF_API const char* sheaf_writer_name_at(const sheaf_writer* writer, size_t index);

/* ---- The writer over descriptors ----------------------------------------------------------
 * Members renamed, and members read from descriptors that the caller opened: a program that
 * holds an archive open, or files in a folder of its own (a writable mount), commits them with
 * no copy through memory and no memory map, and a file cut meanwhile fails the commit with a
 * status instead of a signal. */

/* Gives the member old_name (the first of that name, byte for byte) the name new_name, in its
 * place, its bytes unchanged: a member of the archive being changed is still copied from it
 * inside the kernel. The same rules of names as sheaf_add_file: SHEAF_ENAME for a name refused,
 * SHEAF_EEXIST for a name another member holds (equal, or but for case as sheaf_same_name
 * says; the member's own name in another case is allowed), SHEAF_ENOTFOUND when no member has
 * old_name. sheaf_commit tells no event of a renamed member of the old archive. On failure
 * nothing changes. */
SHEAF_API int sheaf_rename(sheaf_writer* writer, const char* old_name, const char* new_name);

/* Adds size bytes of the open file fd, from its byte offset on, as member name (a member of
 * that name is replaced where it stands, as by sheaf_add_memory, with the same rules). The bytes
 * are read at sheaf_commit, with positioned reads (the descriptor's own position is not used
 * or moved), copied inside the kernel where it can; when the file holds fewer of them then (cut
 * since), the commit fails with SHEAF_ESYSTEM and EIO and a _FAILED event named name, and the
 * archive is as it was. fd may be the archive being changed itself, or another one: its bytes
 * from a member's offset on are that member. The writer keeps its own duplicate of fd, one for
 * every file however many members come from it, until the commit or the discard; the caller
 * keeps fd. SHEAF_EINVAL where offset + size passes 2^64. On failure nothing of the call is
 * kept. */
SHEAF_API int sheaf_add_fd(sheaf_writer* writer, const char* name, int fd, uint64_t offset,
                           uint64_t size);

/* Adds the regular file at path beneath the open folder folder_fd (a name in it, or a path
 * beneath it; a symbolic link at path is refused unless the writer follows links,
 * SHEAF_DEREFERENCE) as member name. Like sheaf_add_file, the file is looked at now and read at
 * sheaf_commit, which refuses it, with its _FAILED event named path, when it is no longer the
 * same file, its size or its change time then; and like sheaf_add_fd, the writer holds one
 * duplicate of the folder however many files are added from it, so that tens of thousands of
 * files need no descriptor each until they are read, one at a time. The same rules of names
 * and statuses as sheaf_add_file for a single file. On failure nothing of the call is kept. */
SHEAF_API int sheaf_add_file_at(sheaf_writer* writer, const char* name, int folder_fd,
                                const char* path);

enum { SHEAF_MATCH_IGNORE_CASE = 1 /* ASCII letters match in either case */ };

/* Whether the whole of name matches pattern, shell-style: * any bytes, ? one byte, [abc],
 * [a-z] and [!a] one byte of a set or not, \ the next byte as itself. The same on every
 * platform, as no shell expands patterns on Windows. */
SHEAF_API int sheaf_match(const char* pattern, const char* name, int flags);

/* ---- Choosing members ------------------------------------------------------------------ */

/* Which members a list of names chooses, as the tools choose them from their command lines. */
typedef struct sheaf_selection {
    const char* const* names; /* each chooses the members it names exactly or, when it holds *,
                                 ? or [, the members it matches (sheaf_match); none: every one */
    size_t nnames;
    const char* const* excludes; /* then the members that one of these names or matches are
                                    left out */
    size_t nexcludes;
    int flags; /* SHEAF_MATCH_IGNORE_CASE: ASCII letters in either case, for both lists */
} sheaf_selection;

/* The members that selection chooses, in directory order, into chosen, which has room for
 * sheaf_count(archive) indexes; *nchosen their number. unchosen, when not NULL, gets one int a
 * name of selection->names: non-zero for a name that chose no member. Returns SHEAF_OK, or
 * SHEAF_ENOTFOUND when a name chose none (the members the others chose are there all the
 * same). */
SHEAF_API int sheaf_select(const sheaf* archive, const sheaf_selection* selection, size_t* chosen,
                           size_t* nchosen, int* unchosen);

/* The same over the members that the writer would write now, in sheaf_writer_name_at's order
 * (chosen has room for sheaf_writer_count(writer) indexes). */
SHEAF_API int sheaf_writer_select(const sheaf_writer* writer, const sheaf_selection* selection,
                                  size_t* chosen, size_t* nchosen, int* unchosen);

/* The member name for text that a user typed (a name or a pattern on a command line), into
 * name, which holds size bytes (strlen(text) + 1 is always enough): on POSIX the same bytes;
 * on Windows text is UTF-8 and the name its exact form in the ANSI code page. Returns the
 * name's length, or SHEAF_ENAME when a character has no exact form there (a near one is never
 * taken: no member can bear that name), SHEAF_EINVAL when size is too small. The member name
 * sheaf_add_file gives a file is made the same way from its last component. */
SHEAF_API int sheaf_name_from_text(const char* text, char* name, size_t size);

/* Why the packer refuses name as a member name, in French as the tools show it ("nom vide",
 * "plus de 12 octets"...); NULL when the name is fit to store. */
SHEAF_API const char* sheaf_name_refusal(const char* name);

/* Non-zero when the packer takes names a and b for one member name: equal byte for byte but
 * for the case of letters, as Windows folds them in code page 1252, the archives' own (a-z,
 * the accented letters, s and z caron, the oe ligature, y diaeresis), so that sheaf_add_file,
 * sheaf_add_memory and the check take a name that differs from another only so for that one.
 * The comparison goes byte by byte, each byte against the byte at the same place. 0 when
 * either is NULL. */
SHEAF_API int sheaf_same_name(const char* a, const char* b);

/* ---- Streams ---------------------------------------------------------------------------- */

/* A source that only reads forward (a pipe, a socket, a decompressor): up to n bytes into buf;
 * returns the bytes read (fewer than n is fine), 0 at the end, or a negative status on a
 * failure (SHEAF_ESYSTEM with errno set, or another status, which the call reading it returns). */
typedef int64_t (*sheaf_stream_fn)(void* context, void* buf, size_t n);

enum {
    /* sheaf_open_stream reads the whole stream before it returns: sizes, present bytes and the
       file's size are then exactly those of the same bytes in a file, cut archives and files
       that are no group files included, so that a listing or a check of a stream is the file's.
       The bytes read past the directory are kept in memory up to 64 MiB in all; past that they
       are gone, and extraction or sheaf_read of them gives SHEAF_ESYSTEM, ESPIPE */
    SHEAF_STREAM_TO_END = 1,
    /* read as sheaf_open_any reads: no SHEAF_ENOTGROUP */
    SHEAF_STREAM_ANY = 2,
    /* with SHEAF_STREAM_TO_END: the bytes past those the directory's reader looked at are
       counted, not kept, for a caller that only lists (sheaf_read and extraction of them give
       SHEAF_ESYSTEM, ESPIPE); the memory held stays that of the directory */
    SHEAF_STREAM_DROP_REST = 4
};

/* Opens an archive from a stream: reads the count and the directory, and the bytes the
 * directory's reader looks at past it (a name runs on to its terminator), which the handle
 * keeps in memory: SHEAF_ETOOBIG when they pass 64 MiB, which no archive the packer writes
 * comes near. Then the handle answers sheaf_count, sheaf_member_at, sheaf_find, sheaf_select,
 * sheaf_info_of as for a file, with this difference until the stream has been read to its end
 * (SHEAF_STREAM_TO_END, or an extraction that reached it): a member's present bytes are its
 * size (the bytes are taken to be there until the stream ends), sheaf_info's file_size is the
 * bytes read so far, and where no sentinel ends the directory its last member's size counts to
 * them and no rule of a file that is not a group file is applied. SHEAF_ETRUNCATED and
 * SHEAF_ENOTGROUP as sheaf_open_detail gives them. error (NULL: nothing) as sheaf_open_detail
 * fills it, path NULL.
 *
 * sheaf_extract on such a handle makes one pass over the rest of the stream: members whose
 * data come in ascending order go straight to their files, written aside and then named as
 * always. When a chosen member that extraction would not refuse anyway (an overlap without
 * SHEAF_OVERLAP, a wrapped size, a refused name) has data that lie before data already passed
 * (duplicated, overlapping or out-of-order offsets, which only crafted or damaged directories
 * have), or the sizes
 * depend on where the stream ends (no sentinel), the rest of the stream is first copied to a
 * spool, a temporary file in the target folder (for SHEAF_TO_FD the current folder) that no
 * name reaches and that goes whatever stops the run, and every member is taken from it exactly
 * as from the file (SHEAF_ENOTGROUP then for a file that sheaf_open would refuse). Where the
 * spool cannot be made, or cannot take the whole stream (a full disk), what it took and the
 * stream from where it stands are read instead: each member whose data lie behind those gets
 * SHEAF_EVENT_UNSPOOLED (status SHEAF_ESYSTEM and error) and is not written, and the others are
 * written in one pass; where the sizes depend on the stream's end, the rest of the stream is
 * read first (SHEAF_ENOTGROUP as from the file). An
 * extraction that chooses no member reads nothing. The stop flag and the events are a file's.
 * Once bytes past those the handle keeps have been read, a second sheaf_extract returns
 * SHEAF_ESYSTEM with errno ESPIPE at once, and sheaf_read reads forward only: the bytes the
 * handle keeps, and bytes at or past where the stream stands (those between are read and
 * dropped); bytes passed give SHEAF_ESYSTEM, ESPIPE; at the stream's end the count is short,
 * then 0. A call made from an event of the handle's own sheaf_extract that would take bytes from
 * the stream (sheaf_read past the bytes kept, a second sheaf_extract) returns SHEAF_EBUSY and
 * leaves the stream where the run needs it. A stream handle is for one thread at a time;
 * sheaf_close does not close the source. A stream function's negative answer that is none of
 * the statuses above is taken as SHEAF_ESYSTEM, EIO. */
SHEAF_API int sheaf_open_stream(sheaf_stream_fn read, void* context, int flags, sheaf** out,
                                sheaf_error* error);

/* sheaf_check_info over a stream, read to its end: the same findings, errors and totals as the
 * same bytes in a file give (info may be NULL). */
SHEAF_API int sheaf_check_stream(sheaf_stream_fn read, void* context, sheaf_finding_fn on_finding,
                                 void* finding_context, sheaf_info* info);

/* Starts a new archive written to fd, a descriptor that need not seek (a pipe, a socket;
 * SHEAF_EINVAL for a terminal, which tar refuses too; on Windows a CRT descriptor, put in
 * binary mode), with sheaf_add_file and sheaf_add_memory as for sheaf_edit's SHEAF_CREATE;
 * flags: SHEAF_DEREFERENCE. No lock is taken, nothing is renamed: sheaf_commit writes the
 * directory (the sizes come from the files as they were added) and then each member, byte for
 * byte what a commit of the same members to a file writes. A file that is no longer its size
 * or that changed since it was added gets its _FAILED event and the commit stops there with
 * its status, leaving the stream cut where the member began or inside it, so that a reader
 * sees a cut archive. The stop flag (sheaf_writer_stop_on) stops the writing the same way.
 * The caller keeps fd, which the writer duplicates and closes. */
SHEAF_API int sheaf_create_fd(int fd, int flags, sheaf_writer** out);

#ifdef __cplusplus
}
#endif

#endif
