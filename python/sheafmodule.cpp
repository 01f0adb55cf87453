// The Python module `sheaf`: libsheaf in the shape of the standard zipfile module. Every call
// goes through sheaf.h, with its rules and guarantees; the interpreter's lock is released
// around every read, extraction, check and commit, so that threads read one archive at once.
// The parts written in Python (Archive.open, printdir, testzip, is_group_file) are in
// sheaf/_archive.py, over the calls made here.
#include "sheaf.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <structmember.h>

#ifdef __linux__
#include <sys/mman.h>
#endif

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// The module's exceptions, made once at import.
struct module_errors {
    py::object base, bad_archive, name_refused, busy, not_group;
};

module_errors& errors() {
    static module_errors e; // set by the module's init, read only afterwards
    return e;
}

// A str, bytes or os.PathLike as the bytes that os.fsencode makes of it.
std::string fs_encoded(const py::object& o) {
    return py::module_::import("os").attr("fsencode")(o).cast<std::string>();
}

// A path as the system takes it: str, bytes or os.PathLike, encoded as os.fsencode does.
// A NUL would end the path early for the system, so that another file than the one named is
// reached: refused, as open() and os refuse it.
std::string path_bytes(const py::object& o) {
    std::string bytes = fs_encoded(o);
    if (bytes.find('\0') != std::string::npos) {
        throw py::value_error("embedded null byte");
    }
    return bytes;
}

// Whether o names a file by its path rather than being a file object.
bool is_path(const py::object& o) {
    return py::isinstance<py::str>(o) || py::isinstance<py::bytes>(o) ||
           py::hasattr(o, "__fspath__");
}

// A buffer exported by its object for as long as this lives: a bytearray cannot be resized or
// freed meanwhile (BufferError), so the library never reads memory given back. Only C-contiguous
// buffers are taken, and their length is in bytes whatever their item size: a strided view is
// refused (BufferError) rather than read as if its items lay one after another.
class exported_buffer {
  public:
    exported_buffer(const py::object& o, bool writable) {
        if (PyObject_GetBuffer(o.ptr(), &view,
                               PyBUF_C_CONTIGUOUS | (writable ? PyBUF_WRITABLE : 0)) != 0) {
            throw py::error_already_set();
        }
    }
    ~exported_buffer() { PyBuffer_Release(&view); }
    exported_buffer(const exported_buffer&) = delete;
    exported_buffer& operator=(const exported_buffer&) = delete;
    void* data() const { return view.buf; }
    std::size_t size() const { return static_cast<std::size_t>(view.len); }

  private:
    Py_buffer view{};
};

// The library's handles, each released by the library's own call whatever way its owner ends.
struct archive_closer {
    void operator()(sheaf* a) const { sheaf_close(a); }
};
using archive_handle = std::unique_ptr<sheaf, archive_closer>;

struct writer_discarder {
    void operator()(sheaf_writer* w) const { sheaf_discard(w); }
};
using writer_handle = std::unique_ptr<sheaf_writer, writer_discarder>;

// Runs a call that makes a handle into *out, owning the handle from the moment it returns.
template <typename Handle, typename Make> int make_handle(Handle& owner, Make make) {
    typename Handle::pointer made = nullptr;
    const int status = make(&made);
    owner.reset(made);
    return status;
}

// The interpreter's main thread, the only one in which Python runs signal handlers.
unsigned long& main_thread_id() {
    static unsigned long id = 0; // set by the module's init, read only afterwards
    return id;
}

// A call into the library that drops what it is doing once *stop is set.
using stoppable_job = std::function<int(const volatile sig_atomic_t*)>;

// The job's status. The library throws nothing; what can throw on the way to it is an allocation.
int guarded_status(const stoppable_job& job, const volatile sig_atomic_t* stop) noexcept {
    try {
        return job(stop);
    } catch (...) {
        return SHEAF_ENOMEM;
    }
}

// The job in this thread with the interpreter released: a short job, a thread that runs no
// signal handler, or no thread to be had.
int run_here(const stoppable_job& job, const volatile sig_atomic_t* stop) {
    int status;
    int error;
    {
        py::gil_scoped_release released;
        status = guarded_status(job, stop);
        error = errno;
    }
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
    errno = error;
    return status;
}

// What the job's thread hands back to the thread that waits for it. errno belongs to the thread
// that ran the library: it is carried back to the one where the status becomes an exception.
struct job_outcome {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    int status = SHEAF_OK;
    int error = 0;
};

// Waits for the job's thread, with the interpreter released, running the signal handlers every
// 20 ms; once one raises, sets stop and waits on for the job. Returns whether one raised.
bool wait_watching_signals(job_outcome& outcome, volatile sig_atomic_t& stop) {
    bool interrupted = false;
    std::unique_lock<std::mutex> l(outcome.lock);
    while (!outcome.finished.wait_for(l, std::chrono::milliseconds(20),
                                      [&] { return outcome.done; })) {
        if (interrupted) {
            continue;
        }
        l.unlock();
        {
            py::gil_scoped_acquire held;
            interrupted = PyErr_CheckSignals() != 0;
            // Set while the interpreter is held: Python code that saw the handler run (a
            // progress callable in the job's thread) finds the job stopping.
            if (interrupted) {
                stop = 1;
            }
        }
        l.lock();
    }
    return interrupted;
}

// Runs job(stop) with the interpreter released. In the main thread the job runs in a thread of
// its own while this one looks at the signals every 20 ms: once a handler raises (Ctrl-C's
// KeyboardInterrupt, say) stop is set, the library drops the member in progress and returns,
// and the exception is raised. Elsewhere signals are not this thread's to handle. A short job
// runs here: a thread of its own would cost more than the job (a member of a few bytes is
// written in a third of a millisecond), and Ctrl-C raises as soon as it ends.
int interruptible(const stoppable_job& job, bool short_job = false) {
    volatile sig_atomic_t stop = 0;
    if (short_job || PyThread_get_thread_ident() != main_thread_id()) {
        return run_here(job, &stop);
    }
    job_outcome outcome;
    std::thread worker;
    try {
        worker = std::thread([&] {
            const int status = guarded_status(job, &stop);
            const int error = errno;
            const std::lock_guard<std::mutex> l(outcome.lock);
            outcome.status = status;
            outcome.error = error;
            outcome.done = true;
            outcome.finished.notify_one();
        });
    } catch (const std::system_error&) {
        return run_here(job, &stop);
    }
    bool interrupted;
    {
        py::gil_scoped_release released;
        interrupted = wait_watching_signals(outcome, stop);
        worker.join();
    }
    if (interrupted) {
        throw py::error_already_set();
    }
    errno = outcome.error;
    return outcome.status;
}

// Sleeps a little with the interpreter released, then runs the signal handlers: a Ctrl-C
// during a wait raises at once.
void sleep_and_check_signals() {
    {
        py::gil_scoped_release released;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
}

py::str name_text(const char* name) {
    return py::reinterpret_steal<py::str>(PyUnicode_DecodeFSDefault(name));
}

// The repr of a name or a path as decoded, for the start of a message.
std::string quoted(const char* name) {
    return py::repr(name_text(name)).cast<std::string>();
}

// Asks for huge pages under a large buffer about to be filled, where the system gives them on
// request: a member of 128 MiB then costs 64 page faults rather than 32,768, which is most of
// what reading it costs beyond the copy itself.
void advise_huge_pages(void* start, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t page = std::uintptr_t{2} << 20;
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(start) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(start) + size) & ~(page - 1);
    if (end > first) {
        madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
    }
#else
    (void)start;
    (void)size;
#endif
}

[[noreturn]] void raise_text(const py::object& type, const std::string& text) {
    PyErr_SetString(type.ptr(), text.c_str());
    throw py::error_already_set();
}

// "what: why", the file first where there is one ("" for none).
[[noreturn]] void raise_about(const py::object& type, const std::string& filename,
                              const std::string& why) {
    raise_text(type, filename.empty() ? why : quoted(filename.c_str()) + ": " + why);
}

// The file's name as decoded, or None for "".
py::object name_or_none(const std::string& filename) {
    return filename.empty() ? py::object(py::none()) : py::object(name_text(filename.c_str()));
}

// type (OSError or one of its kinds) as OSError(error, text, filename) makes it.
[[noreturn]] void raise_os_error(PyObject* type, int error, const std::string& text,
                                 const std::string& filename) {
    PyErr_SetObject(type, py::make_tuple(error, text, name_or_none(filename)).ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise_name_refused(const std::string& name, const std::string& why) {
    raise_text(errors().name_refused, "member name " + quoted(name.c_str()) + " refused: " + why);
}

// SHEAF_ENAME: why the packer refuses the name, where the name is known.
[[noreturn]] void raise_refused_name(const std::string& name, int status) {
    if (name.empty()) {
        raise_text(errors().name_refused, sheaf_strerror(status));
    }
    const char* why = sheaf_name_refusal(name.c_str());
    raise_name_refused(name, why ? why : sheaf_strerror(status));
}

// Raises the Python error for a status; filename names the file (or the member, for
// SHEAF_ENOTFOUND and SHEAF_ENAME) that it is about.
[[noreturn]] void raise_status(int status, const std::string& filename = "") {
    const int error = errno;
    switch (status) {
    case SHEAF_ESYSTEM:
        raise_os_error(PyExc_OSError, error, std::strerror(error), filename);
    case SHEAF_ENOMEM:
        throw std::bad_alloc();
    case SHEAF_ETRUNCATED:
    case SHEAF_EDAMAGED:
        raise_about(errors().bad_archive, filename, sheaf_strerror(status));
    case SHEAF_ENOTGROUP:
        raise_about(errors().not_group, filename,
                    "not a group file: its directory cannot be a group file's");
    case SHEAF_ENAME:
        raise_refused_name(filename, status);
    case SHEAF_EBUSY:
        raise_about(errors().busy, filename, sheaf_strerror(status));
    case SHEAF_ENOTFOUND:
        PyErr_SetObject(PyExc_KeyError, name_or_none(filename).ptr());
        throw py::error_already_set();
    case SHEAF_EEXIST:
        raise_os_error(PyExc_FileExistsError, EEXIST, sheaf_strerror(status), filename);
    default:
        raise_about(errors().base, filename, sheaf_strerror(status));
    }
}

// A read that gave fewer bytes than the member holds: the file shrank after it was opened, or
// the system failed. The bytes not read are never handed out.
[[noreturn]] void raise_short_read(std::int64_t n, const std::string& source, const char* member) {
    const int error = errno;
    const std::string what = "member " + quoted(member);
    if (n == SHEAF_ESYSTEM) {
        raise_os_error(PyExc_OSError, error,
                       std::string(std::strerror(error)) + ", reading " + what, source);
    }
    if (n < 0 && n != SHEAF_ETRUNCATED) {
        raise_status(static_cast<int>(n), source);
    }
    raise_text(errors().bad_archive,
               what + " cannot be read whole: the file is shorter than when it was opened");
}

// sheaf.Member: a type of its own in C rather than a pybind11 class, as infolist makes one for
// every member and a pybind11 instance costs several times the allocation of a small object.
// Its fields are plain C values, made into Python objects only when read, and it holds
// nothing of the archive, which may be closed meanwhile. Its name's bytes and a NUL follow the
// record in the object's own allocation (the object's size is the name's length), so that a
// name is held whole however long the archive made it.
struct member_object {
    PyVarObject head;
    unsigned int index, entry, offset, size, present;
    char refused;
};

const char* name_of(const member_object* m) {
    return reinterpret_cast<const char*>(m + 1);
}

PyTypeObject*& member_type() {
    static PyTypeObject* type = nullptr; // made by the module's init, read only afterwards
    return type;
}

PyObject* member_name(PyObject* self, void*) {
    const auto* m = reinterpret_cast<const member_object*>(self);
    return PyUnicode_DecodeFSDefaultAndSize(name_of(m), Py_SIZE(self));
}

PyObject* member_raw_name(PyObject* self, void*) {
    const auto* m = reinterpret_cast<const member_object*>(self);
    return PyBytes_FromStringAndSize(name_of(m), Py_SIZE(self));
}

PyObject* member_repr(PyObject* self) {
    const py::object name = py::reinterpret_steal<py::object>(member_name(self, nullptr));
    if (!name) {
        return nullptr;
    }
    return PyUnicode_FromFormat("<sheaf.Member %R size=%u>", name.ptr(),
                                reinterpret_cast<const member_object*>(self)->size);
}

PyMemberDef member_fields[] = {
    {"index", T_UINT, offsetof(member_object, index), READONLY,
     "Its place among the members, from 0."},
    {"entry", T_UINT, offsetof(member_object, entry), READONLY, "Its directory entry, from 0."},
    {"offset", T_UINT, offsetof(member_object, offset), READONLY,
     "The absolute offset of its data."},
    {"size", T_UINT, offsetof(member_object, size), READONLY, "Its size, as the tools list it."},
    {"file_size", T_UINT, offsetof(member_object, size), READONLY,
     "Its size, as zipfile names it."},
    {"present", T_UINT, offsetof(member_object, present), READONLY,
     "How many of those bytes the file holds (fewer when it is cut)."},
    {"refused", T_BOOL, offsetof(member_object, refused), READONLY,
     "Whether extraction on this system refuses its name."},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef member_getters[] = {
    {"name", member_name, nullptr,
     "The name as a str, decoded as os.fsdecode does: the file name extraction makes.", nullptr},
    {"filename", member_name, nullptr, "The name, as zipfile names it.", nullptr},
    {"rawname", member_raw_name, nullptr, "The name's bytes, as stored.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type, made once at import.
PyTypeObject* make_member_type() {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("One member of an archive, as the tools list it.")},
        {Py_tp_members, member_fields},
        {Py_tp_getset, member_getters},
        {Py_tp_repr, reinterpret_cast<void*>(member_repr)},
        {0, nullptr},
    };
    unsigned int flags = Py_TPFLAGS_DEFAULT;
#ifdef Py_TPFLAGS_DISALLOW_INSTANTIATION
    flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
#endif
    PyType_Spec member_type = {"sheaf.Member", sizeof(member_object), 1, flags, slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&member_type));
}

// A new Member for member i of the archive: a new reference, or nullptr with the error set.
PyObject* new_member(const sheaf* a, std::size_t i) {
    sheaf_member m;
    if (sheaf_member_at(a, i, &m) != SHEAF_OK) {
        PyErr_SetString(PyExc_IndexError, "no such member");
        return nullptr;
    }
    const std::size_t length = std::strlen(m.name);
    PyTypeObject* type = member_type();
    // Room for length bytes and the NUL beyond the record, all of it zeroed.
    PyObject* o = type->tp_alloc(type, static_cast<Py_ssize_t>(length));
    if (!o) {
        return nullptr;
    }
    auto* x = reinterpret_cast<member_object*>(o);
    x->index = static_cast<unsigned int>(i);
    x->entry = static_cast<unsigned int>(m.entry);
    x->offset = m.offset;
    x->size = m.size;
    x->present = m.present;
    x->refused = m.refused != 0;
    std::memcpy(x + 1, m.name, length);
    return o;
}

struct finding {
    bool error;
    std::optional<std::size_t> entry;
    std::uint64_t offset;
    int code;
    std::string text;
};

// A check reads the directory alone, in milliseconds: progress hears once, at its end, the
// archive's bytes as done (0 of 0 for a file whose directory was not read whole).
void tell_check_done(const py::object& progress, const sheaf_info& info) {
    if (!progress.is_none() && !PyCallable_Check(progress.ptr())) {
        throw py::type_error("progress must be callable, or None");
    }
    if (!progress.is_none()) {
        progress(info.file_size, info.file_size);
    }
}

int collect_finding(const sheaf_finding* f, void* context) {
    auto& findings = *static_cast<std::vector<finding>*>(context);
    std::optional<std::size_t> entry;
    if (f->entry != SIZE_MAX) {
        entry = f->entry;
    }
    findings.push_back({f->error != 0, entry, f->byte, f->code, f->text});
    return 0;
}

py::list findings_list(std::vector<finding>& findings) {
    py::list list;
    for (finding& f : findings) {
        list.append(py::cast(std::move(f)));
    }
    return list;
}

// Takes the lock without holding the interpreter while waiting for it, so that the holder,
// which may be waiting for the interpreter itself, can finish.
template <typename Lock> void take_lock(Lock& l) {
    if (!l.try_lock()) {
        py::gil_scoped_release released;
        l.lock();
    }
}

// A call on an object in progress in some thread, holding the object's lock, and noted among its
// users (read and changed with the interpreter held). A signal handler runs inside such a call,
// while the call waits for the library: a call of the handler that would wait for the lock that
// its own thread holds raises instead (calls_here).
template <typename Lock> class in_call {
  public:
    in_call(typename Lock::mutex_type& m, std::vector<unsigned long>& users)
        : lock(m, std::defer_lock), users(users) {
        take_lock(lock);
        users.push_back(PyThread_get_thread_ident());
    }
    ~in_call() { users.erase(std::find(users.begin(), users.end(), PyThread_get_thread_ident())); }
    in_call(const in_call&) = delete;
    in_call& operator=(const in_call&) = delete;

  private:
    Lock lock;
    std::vector<unsigned long>& users;
};

// Raises when this thread is inside a call on the object already.
void calls_here(const std::vector<unsigned long>& users, const char* what) {
    if (std::find(users.begin(), users.end(), PyThread_get_thread_ident()) != users.end()) {
        throw std::runtime_error(
            std::string(what) +
            " inside a call on it in this thread (its progress callable, a signal "
            "handler?) "
            "would wait for ever for that call");
    }
}

// A file object's descriptor, checked as os and select check fileno(): an int in range, not
// negative. None where it has no fileno(), or where fileno() raises io.UnsupportedOperation.
std::optional<int> descriptor_of(const py::object& file) {
    if (!py::hasattr(file, "fileno")) {
        return std::nullopt;
    }
    const int fd = PyObject_AsFileDescriptor(file.ptr());
    if (fd >= 0) {
        return fd;
    }
    if (PyErr_ExceptionMatches(PyExc_OSError) || PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear(); // io.UnsupportedOperation: no descriptor, its bytes are read
        return std::nullopt;
    }
    throw py::error_already_set();
}

// What the file object's seekable() answers, taken as Python takes it in an if: any object, by
// its truth, as io's own classes do.
bool answers_seekable(const py::object& file) {
    const py::object answer = file.attr("seekable")();
    const int truth = PyObject_IsTrue(answer.ptr());
    if (truth < 0) {
        throw py::error_already_set();
    }
    return truth != 0;
}

// A file object's bytes from its start, its position left where it was.
py::object bytes_from_start(const py::object& file) {
    std::optional<py::object> position;
    if (py::hasattr(file, "seekable") && answers_seekable(file)) {
        position = file.attr("tell")();
        file.attr("seek")(0);
    }
    const py::object bytes = file.attr("read")();
    if (position) {
        file.attr("seek")(*position);
    }
    return bytes;
}

// ---- Streams: file objects that cannot seek ----

// Whether the file object says it can seek; one that does not say is taken as one that can.
bool seekable(const py::object& file) {
    return !py::hasattr(file, "seekable") || answers_seekable(file);
}

// A source that reads forward only, for sheaf_open_stream: a descriptor (a pipe), or a file
// object's read(), called with the interpreter held; an exception there stops the call that
// read, and is raised again once it returns.
struct stream_source {
    std::optional<int> fd;
    // The bytes a buffered file object had read ahead of its position, which its descriptor
    // has passed: given before the descriptor is read.
    std::string pending;
    std::size_t pending_taken = 0;
    py::object file;
    std::optional<py::error_already_set> failure;
    // The stop flag of the call reading it from a thread of its own, which the thread that
    // runs the signal handlers sets (interruptible): a read of the descriptor waits in short
    // steps to look at it.
    const volatile sig_atomic_t* stop = nullptr;

    // Raises what the file object raised, once the library's call is over.
    void raise_failure() {
        if (failure) {
            py::error_already_set e = std::move(*failure);
            failure.reset();
            throw e;
        }
    }
};

int64_t read_stream_source(void* context, void* buf, size_t n) {
    auto& s = *static_cast<stream_source*>(context);
    if (s.pending_taken < s.pending.size()) {
        const std::size_t k = std::min(n, s.pending.size() - s.pending_taken);
        std::memcpy(buf, s.pending.data() + s.pending_taken, k);
        s.pending_taken += k;
        return static_cast<int64_t>(k);
    }
    if (s.fd) {
        for (;;) {
            if (s.stop && *s.stop != 0) {
                return SHEAF_ESTOPPED;
            }
            pollfd wait{*s.fd, POLLIN, 0};
            const int ready = s.stop ? poll(&wait, 1, 100) : 1;
            if (ready > 0) {
                const ssize_t got = ::read(*s.fd, buf, n);
                if (got >= 0) {
                    return got;
                }
            }
            if (ready != 0 && errno != EINTR) {
                return SHEAF_ESYSTEM;
            }
            // A signal cut the wait short: in the main thread its handler runs now, and one
            // that raises (Ctrl-C) ends the call, as it ends a read of Python's own.
            if (ready != 0) {
                py::gil_scoped_acquire held;
                if (PyErr_CheckSignals() != 0) {
                    s.failure = py::error_already_set();
                    return SHEAF_ESTOPPED;
                }
            }
        }
    }
    py::gil_scoped_acquire held;
    try {
        const py::object chunk = s.file.attr("read")(n);
        if (chunk.is_none()) {
            throw py::value_error("read() of a stream gave None: a file in non-blocking mode?");
        }
        // Any layout of the bytes (a reversed or strided memoryview), gathered in their order:
        // the pointer of a view that is not contiguous is not where its bytes start.
        Py_buffer view;
        if (PyObject_GetBuffer(chunk.ptr(), &view, PyBUF_FULL_RO) != 0) {
            throw py::error_already_set();
        }
        const std::size_t size = static_cast<std::size_t>(view.len);
        const int copied = size > n ? 0 : PyBuffer_ToContiguous(buf, &view, view.len, 'C');
        PyBuffer_Release(&view);
        if (size > n) {
            throw py::value_error("read(n) of a stream gave more than n bytes");
        }
        if (copied != 0) {
            throw py::error_already_set();
        }
        return static_cast<int64_t>(size);
    } catch (py::error_already_set& e) {
        s.failure = std::move(e);
    } catch (const py::builtin_exception& e) {
        e.set_error();
        s.failure = py::error_already_set();
    }
    return SHEAF_ESTOPPED;
}

// A callable told how far a long call is, (done, total) in bytes, from whichever thread runs
// the library: it takes the interpreter for each call. An exception in it stops the library's
// call; it is taken out of the thread that raised it and raised again, as itself, once the
// library's call has returned and left nothing half-written. While it runs, its thread is
// among the users of the object called on, so that a call of the callable that would wait for
// the call it is inside (close(), say) raises instead (calls_here), from the worker thread too.
class progress_relay {
  public:
    progress_relay(py::object callable, std::vector<unsigned long>& users)
        : callable_(std::move(callable)), users_(users) {
        if (!callable_.is_none() && !PyCallable_Check(callable_.ptr())) {
            throw py::type_error("progress must be callable, or None");
        }
    }
    progress_relay(const progress_relay&) = delete;
    progress_relay& operator=(const progress_relay&) = delete;
    // Destroyed with the interpreter held, as its owner is.
    ~progress_relay() {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(trace_);
    }

    // false once the callable has raised: the library's call is to stop. The first event,
    // the last and those a thousandth of the total or more past the one told before reach
    // the callable: taking the interpreter from the worker thread costs tens of microseconds,
    // which one call for each of 65,534 small members would pay in seconds.
    bool tell(std::uint64_t done, std::uint64_t total) {
        if (callable_.is_none()) {
            return true;
        }
        if (failed_) {
            return false;
        }
        if (told_ && done != total &&
            done - last_told_ < std::max<std::uint64_t>(total / 1000, 1)) {
            return true;
        }
        told_ = true;
        last_told_ = done;
        py::gil_scoped_acquire held;
        users_.push_back(PyThread_get_thread_ident());
        const auto leave = [&] {
            users_.erase(std::find(users_.begin(), users_.end(), PyThread_get_thread_ident()));
        };
        try {
            callable_(done, total);
            leave();
            return true;
        } catch (py::error_already_set& e) {
            leave();
            e.restore();
        } catch (...) {
            leave();
            PyErr_SetString(PyExc_RuntimeError, "the progress callable failed");
        }
        PyErr_Fetch(&type_, &value_, &trace_);
        failed_ = true;
        return false;
    }
    // Raises what the callable raised, if it did; with the interpreter held.
    void raise_if_failed() {
        if (failed_) {
            failed_ = false;
            PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr),
                          std::exchange(trace_, nullptr));
            throw py::error_already_set();
        }
    }

  private:
    py::object callable_;
    std::vector<unsigned long>& users_;
    bool told_ = false;           // the callable has been called
    std::uint64_t last_told_ = 0; // with this done
    bool failed_ = false;
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* trace_ = nullptr;
};

// What an extraction wrote, and each member that it could not write whole, with why.
struct extraction_report {
    std::vector<std::string> written;
    std::vector<std::string> unwritten;
    progress_relay* progress = nullptr;
};

int note_extraction_event(const sheaf_event* e, void* context) {
    auto& report = *static_cast<extraction_report*>(context);
    if (e->kind == SHEAF_EVENT_PROGRESS) {
        return report.progress && !report.progress->tell(e->bytes_done, e->bytes_total) ? 1 : 0;
    }
    if (e->kind == SHEAF_EVENT_WRITTEN) {
        report.written.emplace_back(e->name);
    } else if (e->kind == SHEAF_EVENT_TRUNCATED || e->kind == SHEAF_EVENT_FAILED ||
               e->kind == SHEAF_EVENT_REFUSED || e->kind == SHEAF_EVENT_KEPT) {
        const char* why = e->kind == SHEAF_EVENT_TRUNCATED ? "cut short"
                          : e->kind == SHEAF_EVENT_KEPT    ? "kept, a file of that name exists"
                          : e->status == SHEAF_ESYSTEM     ? std::strerror(e->error)
                                                           : sheaf_strerror(e->status);
        report.unwritten.push_back(std::string(e->name) + ": " + why);
    }
    return 0;
}

// sheaf.Error naming every member not written whole, raised once the others are written.
[[noreturn]] void raise_unwritten(const extraction_report& report) {
    std::string text = "members not written whole: ";
    for (std::size_t k = 0; k < report.unwritten.size(); ++k) {
        text += (k ? "; " : "") + report.unwritten[k];
    }
    raise_text(errors().base, text);
}

// At most 16 members and 1 MiB in all: a job that runs with no thread of its own.
bool is_short_job(const sheaf* a, const sheaf_extract_options& options) {
    const std::size_t n = options.members ? options.nmembers : sheaf_count(a);
    std::uint64_t bytes = 0;
    for (std::size_t k = 0; k < n && k <= 16; ++k) {
        sheaf_member m;
        sheaf_member_at(a, options.members ? options.members[k] : k, &m);
        bytes += m.present;
    }
    return n <= 16 && bytes <= (1u << 20);
}

// The folder and its parents, as zipfile makes them, unless it is there. The path is taken
// once (a PathLike may answer otherwise the next time), as bytes; handed to makedirs decoded,
// so that its error names the folder as a path is shown, not as bytes.
void make_folder(const std::string& folder) {
    struct stat s;
    if (stat(folder.c_str(), &s) == 0 && S_ISDIR(s.st_mode)) {
        return;
    }
    py::module_::import("os").attr("makedirs")(name_text(folder.c_str()),
                                               py::arg("exist_ok") = true);
}

// The paths written, beneath the folder as given (by os.path.join) or bare for none.
py::list written_paths(const py::object& path, const std::string& folder,
                       const std::vector<std::string>& written) {
    const py::object os = py::module_::import("os");
    const py::object join = os.attr("path").attr("join");
    const py::object decoded = os.attr("fsdecode")(py::bytes(folder));
    py::list paths;
    for (const std::string& name : written) {
        paths.append(path.is_none() ? py::object(name_text(name.c_str()))
                                    : join(decoded, name_text(name.c_str())));
    }
    return paths;
}

// The archive: a file, or bytes kept alive as long as it is open.
class archive {
  public:
    explicit archive(const py::object& source) {
        if (is_path(source)) {
            file_name = path_bytes(source);
            open_released([&](sheaf** out) { return sheaf_open(file_name.c_str(), out); });
            return;
        }
        if (!py::hasattr(source, "read")) {
            throw py::type_error("expected a path or a binary file object, not " +
                                 py::repr(py::type::of(source)).cast<std::string>());
        }
        const py::object name = py::getattr(source, "name", py::none());
        if (py::isinstance<py::str>(name) || py::isinstance<py::bytes>(name)) {
            file_name = path_bytes(name);
        }
        // A file object that cannot seek (a pipe, a socket's file): read once, forward, by
        // its descriptor where it has one.
        if (!seekable(source)) {
            open_stream(source, descriptor_of(source));
            return;
        }
        // Read through its descriptor where it has one: its bytes are never all in memory.
        if (const std::optional<int> fd = descriptor_of(source)) {
            open_released([&](sheaf** out) { return sheaf_open_fd(*fd, out); });
            return;
        }
        // A file object with no descriptor (io.BytesIO...): its bytes, from the start.
        open_buffer(bytes_from_start(source));
    }
    archive(const py::object& data, bool) { open_buffer(data); }
    archive(const archive&) = delete;
    archive& operator=(const archive&) = delete;

    // Waits for the calls in flight in other threads, which share the handle, then releases it.
    void close() {
        calls_here(users, "close()");
        std::unique_lock<std::shared_mutex> l(in_use, std::defer_lock);
        take_lock(l);
        handle.reset();
        kept_bytes.reset();
    }
    const sheaf* open_handle() const {
        if (!handle) {
            throw py::value_error("the archive is closed");
        }
        return handle.get();
    }
    // Held by every call that uses the handle with the interpreter released: close() waits for
    // it rather than freeing the handle under the call.
    in_call<std::shared_lock<std::shared_mutex>> shared_use() const { return {in_use, users}; }
    // Held too by every call that may read a stream (read, extract, check): its handle moves
    // forward as it reads and is for one thread at a time, where a file's is shared. Taken
    // before shared_use: a call from inside one of those in the same thread (its progress
    // callable, a signal handler), which would wait for its own turn, finds the thread among
    // the users and raises.
    std::unique_lock<std::mutex> stream_turn() const {
        std::unique_lock<std::mutex> l(stream_use, std::defer_lock);
        if (stream) {
            calls_here(users, "reading a stream");
            take_lock(l);
        }
        return l;
    }

    // What the stream's read() raised during the last call, as itself.
    void raise_stream_failure() const {
        if (stream) {
            stream->raise_failure();
        }
    }

    std::size_t count() const { return sheaf_count(open_handle()); }

    py::object member(std::size_t i) const {
        PyObject* o = new_member(open_handle(), i);
        if (!o) {
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(o);
    }

    // What sheaf_member_at says of member i.
    sheaf_member member_at(std::size_t i) const {
        sheaf_member m;
        if (sheaf_member_at(open_handle(), i, &m) != SHEAF_OK) {
            throw py::index_error("no such member");
        }
        return m;
    }

    // One new object a member, in directory order: make(archive, i) gives a new reference, or
    // nullptr with the error set.
    template <typename Make> py::list per_member(Make make) const {
        const sheaf* a = open_handle();
        const std::size_t n = sheaf_count(a);
        py::list list(n);
        for (std::size_t i = 0; i < n; ++i) {
            PyObject* o = make(a, i);
            if (!o) {
                throw py::error_already_set();
            }
            PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), o);
        }
        return list;
    }

    py::list infolist() const { return per_member(new_member); }

    py::list namelist() const {
        return per_member([](const sheaf* a, std::size_t i) {
            sheaf_member m;
            sheaf_member_at(a, i, &m);
            return PyUnicode_DecodeFSDefault(m.name);
        });
    }

    // A member given by name (str or bytes; the first of that name) or as a Member.
    std::size_t index(const py::object& member) const {
        if (PyObject_TypeCheck(member.ptr(), member_type())) {
            return index_of_member_object(member);
        }
        const std::string name = path_bytes(member);
        std::size_t i = 0;
        if (sheaf_find(open_handle(), name.c_str(), &i) != SHEAF_OK) {
            PyErr_SetObject(PyExc_KeyError, member.ptr());
            throw py::error_already_set();
        }
        return i;
    }

    bool contains(const py::object& name) const {
        if (!py::isinstance<py::str>(name) && !py::isinstance<py::bytes>(name)) {
            return false;
        }
        // A str that the file system's encoding cannot take (a lone surrogate) names no member.
        std::string bytes;
        try {
            bytes = fs_encoded(name);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_UnicodeError)) {
                throw;
            }
            return false;
        }
        std::size_t i = 0;
        return bytes.find('\0') == std::string::npos &&
               sheaf_find(open_handle(), bytes.c_str(), &i) == SHEAF_OK;
    }

    py::bytes read(const py::object& member) const {
        const std::size_t i = index(member);
        const sheaf_member m = member_at(i);
        PyObject* made = PyBytes_FromStringAndSize(nullptr, m.present);
        if (!made) {
            throw py::error_already_set();
        }
        py::bytes bytes = py::reinterpret_steal<py::bytes>(made);
        char* p = PyBytes_AS_STRING(made);
        advise_huge_pages(p, m.present);
        std::uint64_t done = 0;
        std::int64_t n = 0;
        {
            const auto turn = stream_turn();
            const auto l = shared_use();
            const sheaf* a = open_handle();
            py::gil_scoped_release released;
            while (done < m.present &&
                   (n = sheaf_read(a, i, done, p + done, m.present - done)) > 0) {
                done += static_cast<std::uint64_t>(n);
            }
        }
        if (done < m.present) {
            raise_stream_failure();
            raise_short_read(n, file_name, m.name);
        }
        return bytes;
    }

    // One positioned read into a writable buffer, for the file object.
    std::size_t readinto(std::size_t i, std::uint64_t pos, const py::object& b) const {
        const exported_buffer view(b, true);
        const auto turn = stream_turn();
        const auto l = shared_use();
        const sheaf* a = open_handle();
        const sheaf_member m = member_at(i);
        std::int64_t n;
        {
            py::gil_scoped_release released;
            n = sheaf_read(a, i, pos, view.data(), view.size());
        }
        if (n < 0 || (n == 0 && view.size() > 0 && pos < m.present)) {
            raise_stream_failure();
            raise_short_read(n, file_name, m.name);
        }
        return static_cast<std::size_t>(n);
    }

    py::list extractall(const py::object& path, const py::object& members, bool keep,
                        const py::object& progress) const {
        progress_relay relay(progress, users);
        const bool every_member = members.is_none();
        const std::vector<std::size_t> chosen =
            every_member ? std::vector<std::size_t>() : indexes(members);
        const std::string folder = path.is_none() ? std::string() : path_bytes(path);
        const sheaf* a = open_handle(); // a closed archive raises
        if ((every_member && sheaf_count(a) == 0) || (!every_member && chosen.empty())) {
            return py::list(); // nothing chosen: nothing written, no folder made
        }
        // "" is the current folder, as os.path.join makes it for zipfile.
        const bool current_folder = path.is_none() || folder.empty();
        if (!current_folder) {
            make_folder(folder);
        }
        sheaf_extract_options options{};
        options.directory = current_folder ? nullptr : folder.c_str();
        options.members = every_member ? nullptr : chosen.data();
        options.nmembers = chosen.size();
        options.flags = keep ? SHEAF_KEEP : 0;
        extraction_report report;
        report.progress = &relay;
        const int status = extract(options, report);
        if (stream) {
            stream->raise_failure();
        }
        relay.raise_if_failed();
        if (!report.unwritten.empty()) {
            raise_unwritten(report);
        }
        if (status != SHEAF_OK) {
            raise_status(status, folder);
        }
        return written_paths(path, folder, report.written);
    }

    // The archive this handle reads, whatever its path holds now.
    py::list check(const py::object& progress) const {
        std::vector<finding> findings;
        int status;
        sheaf_info info{};
        {
            const auto turn = stream_turn();
            const auto l = shared_use();
            const sheaf* a = open_handle();
            sheaf_info_of(a, &info);
            py::gil_scoped_release released;
            status = sheaf_check_handle(a, collect_finding, &findings);
        }
        if (status < 0) {
            raise_status(status, file_name);
        }
        tell_check_done(progress, info);
        return findings_list(findings);
    }

  private:
    // Opens the file with the interpreter released; a failure is about file_name.
    template <typename Open> void open_released(Open open) {
        int status;
        {
            py::gil_scoped_release released;
            status = make_handle(handle, open);
        }
        if (status != SHEAF_OK) {
            raise_status(status, file_name);
        }
    }
    // A stream's directory, read now; its data in one pass by extractall.
    void open_stream(const py::object& file, std::optional<int> fd) {
        stream = std::make_unique<stream_source>();
        stream->fd = fd;
        stream->file = file;
        // A buffered reader (open(..., "rb"), a subprocess's stdout) that has read ahead, a
        // peek() above all: its position is behind its descriptor's by what it holds, taken
        // here so that the stream starts where the file object stands.
        if (fd && py::hasattr(file, "peek")) {
            stream->pending = file.attr("peek")().cast<std::string>();
            file.attr("read")(stream->pending.size());
        }
        int status;
        {
            py::gil_scoped_release released;
            status = make_handle(handle, [&](sheaf** out) {
                return sheaf_open_stream(read_stream_source, stream.get(), 0, out, nullptr);
            });
        }
        stream->raise_failure();
        if (status != SHEAF_OK) {
            raise_status(status, file_name);
        }
    }
    void open_buffer(const py::object& data) {
        kept_bytes = std::make_unique<exported_buffer>(data, false);
        const int status = make_handle(handle, [&](sheaf** out) {
            return sheaf_open_memory(kept_bytes->data(), kept_bytes->size(), out);
        });
        if (status != SHEAF_OK) {
            raise_status(status);
        }
    }

    // A Member holds nothing of its archive: one of another archive would otherwise name
    // whatever member has its place here.
    std::size_t index_of_member_object(const py::object& member) const {
        const auto* x = reinterpret_cast<const member_object*>(member.ptr());
        sheaf_member m;
        if (sheaf_member_at(open_handle(), x->index, &m) != SHEAF_OK || m.entry != x->entry ||
            m.offset != x->offset || m.size != x->size || std::strcmp(m.name, name_of(x)) != 0) {
            const py::object name =
                py::reinterpret_steal<py::object>(member_name(member.ptr(), nullptr));
            PyErr_SetObject(PyExc_KeyError, name ? name.ptr() : member.ptr());
            throw py::error_already_set();
        }
        return x->index;
    }

    std::vector<std::size_t> indexes(const py::object& members) const {
        std::vector<std::size_t> chosen;
        for (const py::handle m : members) {
            chosen.push_back(index(py::reinterpret_borrow<py::object>(m)));
        }
        return chosen;
    }

    // The extraction, with the handle held and Ctrl-C watched.
    int extract(sheaf_extract_options& options, extraction_report& report) const {
        const auto turn = stream_turn();
        const auto l = shared_use();
        const sheaf* a = open_handle();
        return interruptible(
            [&](const volatile sig_atomic_t* stop) {
                options.stop = stop;
                if (stream) {
                    stream->stop = stop;
                }
                const int status = sheaf_extract(a, &options, note_extraction_event, &report);
                if (stream) {
                    stream->stop = nullptr;
                }
                return status;
            },
            is_short_job(a, options));
    }

    // Declared before the handle, which reads the bytes until it is released.
    std::unique_ptr<exported_buffer> kept_bytes; // the bytes, exported until close
    std::unique_ptr<stream_source> stream;       // or the stream it reads
    archive_handle handle;
    std::string file_name; // the path, "" for bytes
    mutable std::shared_mutex in_use;
    mutable std::mutex stream_use; // a stream's handle, one call at a time (stream_turn)
    mutable std::vector<unsigned long> users;
};

// The archives that this process is changing, by device and inode: a second change of one of
// them would wait for ever on the lock that the first holds.
using file_identity = std::pair<dev_t, ino_t>;

std::set<file_identity>& archives_being_changed() {
    static std::set<file_identity> files; // read and changed with the interpreter held
    return files;
}

std::optional<file_identity> identity_of(const std::string& path) {
    struct stat s;
    if (stat(path.c_str(), &s) != 0) {
        return std::nullopt;
    }
    return std::make_pair(s.st_dev, s.st_ino);
}

// An archive's place among those that this process is changing, for as long as this lives.
class change_registration {
  public:
    change_registration() = default;
    explicit change_registration(const std::string& path) : identity(identity_of(path)) {
        if (identity && !archives_being_changed().insert(*identity).second) {
            identity.reset();
        }
    }
    ~change_registration() { release(); }
    change_registration(change_registration&& other) noexcept
        : identity(std::exchange(other.identity, std::nullopt)) {}
    change_registration& operator=(change_registration&& other) noexcept {
        if (this != &other) {
            release();
            identity = std::exchange(other.identity, std::nullopt);
        }
        return *this;
    }

  private:
    void release() {
        if (identity) {
            archives_being_changed().erase(*identity);
        }
    }
    std::optional<file_identity> identity;
};

// What a change holds until it ends: the buffers it exported (the library keeps no copy of
// their bytes) and its place among the changes.
struct change_holdings {
    std::vector<std::unique_ptr<exported_buffer>> buffers;
    change_registration registration;
};

// A file added that cannot be read now, or is no longer the one added: the error is that
// file's, not the archive's.
struct commit_failure {
    std::string path;
    int error = 0;
    progress_relay* progress = nullptr;
};

int note_commit_failure(const sheaf_event* e, void* context) {
    if (e->kind == SHEAF_EVENT_PROGRESS) {
        auto& failed = *static_cast<commit_failure*>(context);
        return failed.progress && !failed.progress->tell(e->bytes_done, e->bytes_total) ? 1 : 0;
    }
    if (e->kind == SHEAF_EVENT_FAILED && e->name) {
        auto& failed = *static_cast<commit_failure*>(context);
        failed.path = e->name;
        failed.error = e->error;
    }
    return 0;
}

[[noreturn]] void raise_commit_failure(int status, const commit_failure& failed,
                                       const std::string& target) {
    if (status == SHEAF_ESYSTEM && !failed.path.empty()) {
        errno = failed.error;
        raise_status(status, failed.path);
    }
    if (!failed.path.empty()) {
        raise_text(errors().base, quoted(failed.path.c_str()) +
                                      ": changed since it was added (another file in its place, "
                                      "or another size)");
    }
    raise_status(status, target);
}

// An add that failed: the name refused, a name added twice, a folder holding a folder or a
// link, something other than a file, or the system's error, each about the path it concerns.
[[noreturn]] void raise_add_failure(int status, int error, const sheaf_writer* w,
                                    const std::string& path) {
    sheaf_error detail;
    sheaf_writer_error_detail(w, &detail);
    const std::string failed = detail.path ? detail.path : path;
    // The member name the library gave the file, or would have.
    const std::string name = detail.name ? detail.name : "";
    if (status == SHEAF_ENAME) {
        if (!detail.name) {
            raise_text(errors().name_refused, sheaf_strerror(status));
        }
        raise_name_refused(name, detail.refusal ? detail.refusal : sheaf_strerror(status));
    }
    if (status == SHEAF_EEXIST) {
        const char* first = sheaf_writer_first_path(w);
        raise_name_refused(name, first ? "added twice, by " + quoted(first) + " and " +
                                             quoted(failed.c_str())
                                       : "added twice");
    }
    if (status == SHEAF_EINVAL && (error == EISDIR || error == ELOOP)) {
        raise_os_error(PyExc_OSError, error,
                       "the folder " + quoted(path.c_str()) +
                           (error == EISDIR ? " holds a folder, which an archive cannot hold"
                                            : " holds a link, which an archive does not follow"),
                       failed);
    }
    if (status == SHEAF_EINVAL) {
        raise_text(errors().base, quoted(failed.c_str()) + ": not a regular file");
    }
    errno = error;
    raise_status(status, failed);
}

// What a signal handler raised once the new archive had taken its name: the caller is told
// that the change is there, not lost, in a note the traceback shows.
void say_committed(py::error_already_set& e) {
    const py::object& raised = e.value();
    if (py::hasattr(raised, "add_note")) {
        raised.attr("add_note")("the change is committed: the new archive took its place "
                                "before the signal was heard");
    }
}

// A change of an archive: collected, then committed or discarded.
class editor {
  public:
    // Waits for another change by trying again every 20 ms with the interpreter released,
    // rather than in the library, so that a Ctrl-C ends the wait at once.
    editor(const py::object& path, int flags, bool wait) : target(path_bytes(path)) {
        while (!try_edit(flags, wait)) {
            sleep_and_check_signals();
        }
        held.registration = change_registration(target);
    }
    editor(const editor&) = delete;
    editor& operator=(const editor&) = delete;

    // The writer, for one call at a time: calls from other threads wait for it, and the lock
    // is held by every call that uses the writer with the interpreter released.
    sheaf_writer* open_writer() const {
        if (!writer) {
            throw py::value_error("the change is committed or discarded");
        }
        return writer.get();
    }
    in_call<std::unique_lock<std::mutex>> one_at_a_time() {
        calls_here(users, "a call on a change");
        return {in_use, users};
    }

    void add(const py::object& path) {
        const std::string file = path_bytes(path);
        const auto l = one_at_a_time();
        sheaf_writer* w = open_writer();
        int status;
        {
            py::gil_scoped_release released;
            status = sheaf_add_file(w, file.c_str());
        }
        if (status != SHEAF_OK) {
            raise_add_failure(status, errno, w, file);
        }
    }
    // str data is stored as its UTF-8 bytes, as zipfile's writestr stores it.
    void add_bytes(const py::object& name, const py::object& data) {
        const std::string member_name = path_bytes(name);
        const py::object bytes =
            py::isinstance<py::str>(data) ? py::object(data.attr("encode")("utf-8")) : data;
        auto view = std::make_unique<exported_buffer>(bytes, false);
        const auto l = one_at_a_time();
        // Room made first: once the library has the bytes, they stay exported until the end.
        held.buffers.reserve(held.buffers.size() + 1);
        sheaf_writer* w = open_writer();
        const int status = sheaf_add_memory(w, member_name.c_str(), view->data(), view->size());
        if (status == SHEAF_EEXIST) {
            raise_name_refused(member_name, "added twice");
        }
        if (status == SHEAF_ENAME) {
            // The writer's own reason, for "" too ("nom vide").
            sheaf_error detail;
            sheaf_writer_error_detail(w, &detail);
            raise_name_refused(member_name,
                               detail.refusal ? detail.refusal : sheaf_strerror(status));
        }
        if (status != SHEAF_OK) {
            raise_status(status, member_name);
        }
        held.buffers.push_back(std::move(view));
    }
    void remove(const py::object& name) {
        const std::string member_name = path_bytes(name);
        const auto l = one_at_a_time();
        const int status = sheaf_remove(open_writer(), member_name.c_str());
        if (status == SHEAF_ENOTFOUND) {
            PyErr_SetObject(PyExc_KeyError, name.ptr());
            throw py::error_already_set();
        }
        if (status != SHEAF_OK) {
            raise_status(status, member_name);
        }
    }
    void commit(const py::object& progress) {
        const auto l = one_at_a_time();
        open_writer(); // a change committed or discarded raises
        progress_relay relay(progress, users);
        // Both released when the commit ends, however it ends: the writer unless sheaf_commit
        // took it (and freed it), before the buffers that it reads.
        const change_holdings ending = std::exchange(held, change_holdings{});
        writer_handle committing = std::move(writer);
        commit_failure failed;
        failed.progress = &relay;
        // The library's answer, for a signal handler that raises around it: the library stops
        // only up to the instant the new archive takes its name.
        int committed = SHEAF_ESTOPPED;
        int status;
        try {
            status = interruptible([&](const volatile sig_atomic_t* stop) {
                sheaf_writer* w = committing.release();
                sheaf_writer_stop_on(w, stop);
                committed = sheaf_commit(w, note_commit_failure, &failed);
                return committed;
            });
            // A signal that came after the last look is heard here, where what it
            // interrupted can still be said.
            if (status == SHEAF_OK && PyErr_CheckSignals() != 0) {
                throw py::error_already_set();
            }
        } catch (py::error_already_set& e) {
            if (committed == SHEAF_OK) {
                say_committed(e);
            }
            throw;
        }
        relay.raise_if_failed();
        if (status != SHEAF_OK) {
            raise_commit_failure(status, failed, target);
        }
    }
    void discard() {
        const auto l = one_at_a_time();
        writer.reset();
        held = change_holdings{};
    }
    bool is_open() const { return writer != nullptr; }

  private:
    // One try: true once the change is had, false to wait and try again while another change
    // holds the archive; raises for anything else, and at once without wait or when this
    // process is the one changing it.
    bool try_edit(int flags, bool wait) {
        int status;
        {
            py::gil_scoped_release released;
            status = make_handle(writer, [&](sheaf_writer** out) {
                return sheaf_edit(target.c_str(), flags | SHEAF_NO_WAIT, out);
            });
        }
        if (status == SHEAF_OK) {
            return true;
        }
        const int error = errno; // the edit's, whatever looking at the file does to it
        const std::optional<file_identity> id = identity_of(target);
        const bool held_here = id && archives_being_changed().count(*id) > 0;
        if (status == SHEAF_EBUSY && wait && !held_here) {
            return false;
        }
        if (held_here) {
            raise_about(errors().busy, target, "this process is changing it already");
        }
        if (status == SHEAF_EEXIST) {
            raise_os_error(PyExc_FileExistsError, EEXIST,
                           "the archive is there already (replace=True puts a new one in its "
                           "place)",
                           target);
        }
        errno = error;
        raise_status(status, target);
    }

    std::string target;
    change_holdings held;
    writer_handle writer; // declared after what it holds: discarded first
    std::mutex in_use;
    std::vector<unsigned long> users;
};

py::list check_path(const py::object& path, const py::object& progress) {
    const std::string file = path_bytes(path);
    std::vector<finding> findings;
    int status;
    sheaf_info info{};
    {
        py::gil_scoped_release released;
        status = sheaf_check_info(file.c_str(), collect_finding, &findings, &info);
    }
    if (status < 0) {
        raise_status(status, file);
    }
    tell_check_done(progress, info);
    return findings_list(findings);
}

// The command line's rule: an archive holds at least one file.
void create_archive(const py::object& path, const py::iterable& files, bool exclusive,
                    bool replace) {
    std::vector<py::object> list;
    for (const py::handle f : files) {
        list.push_back(py::reinterpret_borrow<py::object>(f));
    }
    if (list.empty()) {
        throw py::value_error("no files to pack: an archive holds at least one");
    }
    const bool replacing = replace && !exclusive;
    editor e(path, SHEAF_CREATE | (replacing ? 0 : SHEAF_EXCLUSIVE), true);
    for (const py::object& f : list) {
        e.add(f);
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
    }
    e.commit(py::none());
}

py::object new_error(const char* name, const char* doc, PyObject* base) {
    PyObject* made = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
    if (!made) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(made);
}

void define_errors(py::module_& m) {
    module_errors& e = errors();
    e.base = new_error("sheaf.Error", "Base of the errors of this module.", nullptr);
    e.bad_archive = new_error(
        "sheaf.BadArchive",
        "An archive cut in its directory, or one that a change refuses for its check errors.",
        e.base.ptr());
    const py::tuple bases =
        py::make_tuple(e.base, py::reinterpret_borrow<py::object>(PyExc_ValueError));
    e.name_refused = new_error("sheaf.NameRefused",
                               "A member name that the format or a system refuses.", bases.ptr());
    e.busy = new_error("sheaf.Busy", "Another change holds the archive.", e.base.ptr());
    e.not_group =
        new_error("sheaf.NotAGroupFile",
                  "A file whose directory cannot be a group file's: not an archive of this kind.",
                  e.bad_archive.ptr());
    m.attr("Error") = e.base;
    m.attr("BadArchive") = e.bad_archive;
    m.attr("NameRefused") = e.name_refused;
    m.attr("Busy") = e.busy;
    m.attr("NotAGroupFile") = e.not_group;
}

void define_member_and_finding(py::module_& m) {
    member_type() = make_member_type();
    if (!member_type()) {
        throw py::error_already_set();
    }
    m.attr("Member") =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(member_type()));

    py::class_<finding>(m, "Finding", "One finding of a check on an archive's layout.")
        .def_readonly("error", &finding::error, "True for an error, False for a remark.")
        .def_readonly("entry", &finding::entry, "The directory entry, or None.")
        .def_readonly("offset", &finding::offset, "The byte of the file concerned.")
        .def_readonly("code", &finding::code, "One stable code per kind of finding.")
        .def_readonly("text", &finding::text, "The text that sheaf --check prints.")
        .def("__repr__", [](const finding& f) { return "<sheaf.Finding " + f.text + ">"; });
}

// The calls that sheaf/_archive.py builds on: Archive.open reads through them.
void define_archive_internals(py::class_<archive>& c) {
    c.def("_readinto", &archive::readinto)
        .def("_name",
             [](const archive& a, std::size_t i) { return name_text(a.member_at(i).name); })
        .def("_index", &archive::index)
        .def("_present", [](const archive& a, std::size_t i) { return a.member_at(i).present; });
}

void define_archive_extraction(py::class_<archive>& c) {
    c.def(
         "extract",
         [](const archive& a, const py::object& member, const py::object& path, bool keep) {
             py::list one;
             one.append(member);
             const py::list written = a.extractall(path, one, keep, py::none());
             return py::object(written[0]);
         },
         py::arg("member"), py::arg("path") = py::none(), py::kw_only(), py::arg("keep") = false,
         "Writes the member beneath path (the current folder by default, made with its "
         "parents if need be), aside and then named, with no link followed; returns the "
         "path written.")
        .def("extractall", &archive::extractall, py::arg("path") = py::none(),
             py::arg("members") = py::none(), py::kw_only(), py::arg("keep") = false,
             py::arg("progress") = py::none(),
             "Writes every member, or those given, beneath path (made with its parents if need "
             "be); a member that could not be written raises sheaf.Error after the others are "
             "done, naming each. Ctrl-C stops it within a member, leaving no part of one. "
             "Returns the paths written. progress, when given, is called with (done, total) in "
             "bytes at the end of each member and every 64 MiB of a long one (at most once a "
             "thousandth of the total, and at the end); an exception in it stops the "
             "extraction as Ctrl-C does and is raised.");
}

void define_archive(py::module_& m) {
    py::class_<archive> c(m, "Archive",
                          "An open group file. Archive(path) opens a file, Archive(fileobj) a "
                          "binary file object; sheaf.open_bytes opens bytes. Use it in a with "
                          "block, or close() it.");
    c.def(py::init<const py::object&>(), py::arg("path"))
        .def("close", &archive::close,
             "Releases the archive, once the calls that other threads are making on it end.")
        .def("__enter__", [](archive& a) -> archive& { return a; })
        .def("__exit__", [](archive& a, const py::args&) { a.close(); })
        .def("__len__", &archive::count)
        .def("__iter__", [](const archive& a) { return py::iter(a.infolist()); })
        .def("__contains__", &archive::contains)
        .def("namelist", &archive::namelist, "The members' names, in directory order.")
        .def("infolist", &archive::infolist, "The members, in directory order.")
        .def(
            "getinfo",
            [](const archive& a, const py::object& name) { return a.member(a.index(name)); },
            py::arg("name"), "The member of that name (the first one); KeyError when absent.")
        .def("read", &archive::read, py::arg("member"),
             "The member's bytes (those present, for a cut one).");
    define_archive_internals(c);
    define_archive_extraction(c);
    c.def("check", &archive::check, py::kw_only(), py::arg("progress") = py::none(),
          "The findings of a check of the open archive's layout (the file it opened, "
          "whatever its path holds now). progress, when given, is called with (done, total) "
          "once the check is done: it reads the directory alone.");
}

void define_editor(py::module_& m) {
    py::class_<editor>(m, "Editor",
                       "A change of an archive, written in one step by commit(), or dropped "
                       "by discard(). Leaving a with block commits; an exception discards.")
        .def("add", &editor::add, py::arg("path"),
             "Adds the file at path under its last component; a folder adds its files.")
        .def("add_bytes", &editor::add_bytes, py::arg("name"), py::arg("data"),
             "Adds the bytes (any C-contiguous bytes-like object, kept from changing until the "
             "commit or discard; a str is stored as UTF-8) as member name.")
        .def("remove", &editor::remove, py::arg("name"), "Removes every member of that name.")
        .def("commit", &editor::commit, py::kw_only(), py::arg("progress") = py::none(),
             "Writes the new archive aside and puts it in place in one step; Ctrl-C stops it, "
             "leaving the archive as it was, unless it comes once the new archive is in place: "
             "the KeyboardInterrupt then has a note saying the change is committed. progress, "
             "when given, is called with (done, "
             "total), the new archive's bytes, at the end of each member and every 64 MiB of a "
             "long one (at most once a thousandth of the total, and at the end); an exception "
             "in it stops the commit as Ctrl-C does and is raised.")
        .def("discard", &editor::discard, "Drops the change; the archive stays as it was.")
        .def("__enter__", [](editor& e) -> editor& { return e; })
        .def("__exit__",
             [](editor& e, const py::object& type, const py::object&, const py::object&) {
                 if (!e.is_open()) {
                     return;
                 }
                 if (type.is_none()) {
                     e.commit(py::none());
                 } else {
                     e.discard();
                 }
             });
}

void define_reading_functions(py::module_& m) {
    m.def(
        "open", [](const py::object& file) { return std::make_unique<archive>(file); },
        py::arg("path"),
        "Opens the group file at a path (str, bytes or os.PathLike) or a binary file object "
        "(read through its descriptor where it has one; otherwise its bytes are read).");
    m.def(
        "open_bytes", [](py::buffer data) { return std::make_unique<archive>(data, true); },
        py::arg("data"),
        "Opens an archive held in any bytes-like object, which the archive keeps alive.");
    m.def("check", &check_path, py::arg("path"), py::kw_only(), py::arg("progress") = py::none(),
          "The findings of a check of the file at path; a file cut in its directory is one. "
          "progress, when given, is called with (done, total) once the check is done.");
}

void define_changing_functions(py::module_& m) {
    m.def(
        "edit",
        [](const py::object& path, bool create, bool wait) {
            return std::make_unique<editor>(path, create ? SHEAF_CREATE : 0, wait);
        },
        py::arg("path"), py::kw_only(), py::arg("create") = false, py::arg("wait") = true,
        "Starts a change of the archive at path; with create, a new archive in its place. While "
        "another change holds it, waits (Ctrl-C stops the wait) or, with wait=False, raises "
        "sheaf.Busy; a second change of an archive this process is changing raises sheaf.Busy "
        "at once.");
    m.def("create", &create_archive, py::arg("path"), py::arg("files"), py::kw_only(),
          py::arg("exclusive") = false, py::arg("replace") = false,
          "Packs the files (at least one) into a new archive at path, in one step. An archive "
          "already there raises FileExistsError, unless replace=True puts the new one in its "
          "place. Ctrl-C stops it, leaving no archive or the old one, unless it comes once the "
          "new archive is in place: the KeyboardInterrupt then has a note saying so.");
}

} // namespace

PYBIND11_MODULE(sheaf, m) {
    m.doc() = "Read, extract, check and change group files, in the shape of zipfile.";
    m.attr("__version__") = sheaf_version();
    define_errors(m);
    main_thread_id() =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    define_member_and_finding(m);
    define_archive(m);
    define_reading_functions(m);
    define_editor(m);
    define_changing_functions(m);
}
