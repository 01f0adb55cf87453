// The Python module `sheaf`: libsheaf in the shape of the standard zipfile module. Every call
// goes through sheaf.h, with its rules and guarantees; the interpreter's lock is released
// around every read, extraction, check and commit, so that threads read one archive at once.
#include "sheaf.h"

#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <structmember.h>

#ifdef __linux__
#include <sys/mman.h>
#endif

#include <sys/stat.h>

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
struct erreurs {
    py::object base, archive, nom, occupe, not_group;
};

erreurs& exceptions() {
    static erreurs e; // set by the module's init, read only afterwards
    return e;
}

// A path as the system takes it: str, bytes or os.PathLike, encoded as os.fsencode does.
// A NUL would end the path early for the system, so that another file than the one named is
// reached: refused, as open() and os refuse it.
std::string chemin(const py::object& o) {
    const py::object encode = py::module_::import("os").attr("fsencode");
    std::string octets = encode(o).cast<std::string>();
    if (octets.find('\0') != std::string::npos) {
        throw py::value_error("embedded null byte");
    }
    return octets;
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
        if (PyObject_GetBuffer(o.ptr(), &vue,
                               PyBUF_C_CONTIGUOUS | (writable ? PyBUF_WRITABLE : 0)) != 0) {
            throw py::error_already_set();
        }
    }
    ~exported_buffer() { PyBuffer_Release(&vue); }
    exported_buffer(const exported_buffer&) = delete;
    exported_buffer& operator=(const exported_buffer&) = delete;
    void* data() const { return vue.buf; }
    std::size_t size() const { return static_cast<std::size_t>(vue.len); }

  private:
    Py_buffer vue{};
};

// The interpreter's main thread, the only one in which Python runs signal handlers.
unsigned long& main_thread_id() {
    static unsigned long id = 0; // set by the module's init, read only afterwards
    return id;
}

// Runs travail(stop) with the interpreter released. In the main thread travail runs in a thread
// of its own while this one looks at the signals every 20 ms: once a handler raises (Ctrl-C's
// KeyboardInterrupt, say) stop is set, the library drops the member in progress and returns,
// and the exception is raised. Elsewhere signals are not this thread's to handle. A short job
// runs here: a thread of its own would cost more than the job (a member of a few bytes is
// written in a third of a millisecond), and Ctrl-C raises as soon as it ends.
int interruptible(const std::function<int(const volatile sig_atomic_t*)>& travail,
                  bool short_job = false) {
    volatile sig_atomic_t stop = 0;
    // errno belongs to the thread that ran the library: it is carried back to this one, where
    // the status is turned into an exception.
    int error = 0;
    auto guarded = [&]() noexcept {
        try {
            return travail(&stop);
        } catch (...) {
            return static_cast<int>(SHEAF_ENOMEM);
        }
    };
    // Here: a short job, a thread that runs no signal handler, or no thread to be had.
    const auto here = [&] {
        int status;
        {
            py::gil_scoped_release libre;
            status = guarded();
            error = errno;
        }
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
        errno = error;
        return status;
    };
    if (short_job || PyThread_get_thread_ident() != main_thread_id()) {
        return here();
    }
    int status = SHEAF_OK;
    bool done = false;
    bool interrupted = false;
    std::mutex m;
    std::condition_variable finished;
    std::thread t;
    try {
        t = std::thread([&] {
            const int s = guarded();
            const int e = errno;
            const std::lock_guard<std::mutex> l(m);
            status = s;
            error = e;
            done = true;
            finished.notify_one();
        });
    } catch (const std::system_error&) {
        return here();
    }
    {
        py::gil_scoped_release libre;
        std::unique_lock<std::mutex> l(m);
        while (!finished.wait_for(l, std::chrono::milliseconds(20), [&] { return done; })) {
            if (interrupted) {
                continue;
            }
            l.unlock();
            {
                py::gil_scoped_acquire held;
                interrupted = PyErr_CheckSignals() != 0;
            }
            if (interrupted) {
                stop = 1;
            }
            l.lock();
        }
        l.unlock();
        t.join();
    }
    if (interrupted) {
        throw py::error_already_set();
    }
    errno = error;
    return status;
}

// Sleeps a little with the interpreter released, then runs the signal handlers: a Ctrl-C
// during a wait raises at once.
void sleep_and_check_signals() {
    {
        py::gil_scoped_release libre;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
}

py::str nomtexte(const char* nom) {
    return py::reinterpret_steal<py::str>(PyUnicode_DecodeFSDefault(nom));
}

// Asks for huge pages under a large buffer about to be filled, where the system gives them on
// request: a member of 128 MiB then costs 64 page faults rather than 32,768, which is most of
// what reading it costs beyond the copy itself.
void grandespages(void* debut, std::size_t taille) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t page = std::uintptr_t{2} << 20;
    const std::uintptr_t de = (reinterpret_cast<std::uintptr_t>(debut) + page - 1) & ~(page - 1);
    const std::uintptr_t a = (reinterpret_cast<std::uintptr_t>(debut) + taille) & ~(page - 1);
    if (a > de) {
        madvise(reinterpret_cast<void*>(de), a - de, MADV_HUGEPAGE);
    }
#else
    (void)debut;
    (void)taille;
#endif
}

// Raises the Python error for a status; filename names the file (or the member, for
// SHEAF_ENOTFOUND and SHEAF_ENAME) that it is about.
[[noreturn]] void echec(int status, const std::string& filename = "") {
    const py::object nom =
        filename.empty() ? py::object(py::none()) : py::object(nomtexte(filename.c_str()));
    // "what: why", the file first where there is one.
    const auto texte = [&](const std::string& pourquoi) {
        return filename.empty() ? pourquoi : py::repr(nom).cast<std::string>() + ": " + pourquoi;
    };
    switch (status) {
    case SHEAF_ESYSTEM: {
        const int erreur = errno;
        PyErr_SetObject(PyExc_OSError, py::make_tuple(erreur, std::strerror(erreur), nom).ptr());
        throw py::error_already_set();
    }
    case SHEAF_ENOMEM:
        throw std::bad_alloc();
    case SHEAF_ETRUNCATED:
    case SHEAF_EDAMAGED:
        PyErr_SetString(exceptions().archive.ptr(), texte(sheaf_strerror(status)).c_str());
        break;
    case SHEAF_ENOTGROUP:
        PyErr_SetString(exceptions().not_group.ptr(),
                        texte("not a group file: its directory cannot be a group file's").c_str());
        break;
    case SHEAF_ENAME: {
        const char* pourquoi = filename.empty() ? nullptr : sheaf_name_refusal(filename.c_str());
        const std::string reason = pourquoi ? pourquoi : sheaf_strerror(status);
        PyErr_SetString(exceptions().nom.ptr(),
                        filename.empty() ? reason.c_str()
                                         : ("member name " + py::repr(nom).cast<std::string>() +
                                            " refused: " + reason)
                                               .c_str());
        break;
    }
    case SHEAF_EBUSY:
        PyErr_SetString(exceptions().occupe.ptr(), texte(sheaf_strerror(status)).c_str());
        break;
    case SHEAF_ENOTFOUND:
        PyErr_SetObject(PyExc_KeyError, nom.ptr());
        break;
    case SHEAF_EEXIST:
        PyErr_SetObject(PyExc_FileExistsError,
                        py::make_tuple(EEXIST, sheaf_strerror(status), nom).ptr());
        break;
    default:
        PyErr_SetString(exceptions().base.ptr(), texte(sheaf_strerror(status)).c_str());
        break;
    }
    throw py::error_already_set();
}

// A read that gave fewer bytes than the member holds: the file shrank after it was opened, or
// the system failed. The bytes not read are never handed out.
[[noreturn]] void raise_short_read(std::int64_t n, const std::string& source, const char* membre) {
    const std::string what = "member " + py::repr(nomtexte(membre)).cast<std::string>();
    if (n == SHEAF_ESYSTEM) {
        const int erreur = errno;
        const py::object nom =
            source.empty() ? py::object(py::none()) : py::object(nomtexte(source.c_str()));
        PyErr_SetObject(
            PyExc_OSError,
            py::make_tuple(erreur, std::string(std::strerror(erreur)) + ", reading " + what, nom)
                .ptr());
        throw py::error_already_set();
    }
    if (n < 0 && n != SHEAF_ETRUNCATED) {
        echec(static_cast<int>(n), source);
    }
    const std::string texte =
        what + " cannot be read whole: the file is shorter than when it was opened";
    PyErr_SetString(exceptions().archive.ptr(), texte.c_str());
    throw py::error_already_set();
}

// sheaf.Member: a type of its own in C rather than a pybind11 class, as infolist makes one for
// every member and a pybind11 instance costs several times the allocation of a small object.
// Its fields are plain C values, made into Python objects only when read, and it holds
// nothing of the archive, which may be closed meanwhile.
struct membreobjet {
    PyObject tete;
    unsigned int index, entry, offset, size, present;
    char refused;
    unsigned char longueur;
    char nom[64];
};

PyTypeObject*& typemembre() {
    static PyTypeObject* type = nullptr; // made by the module's init, read only afterwards
    return type;
}

PyObject* nommembre(PyObject* moi, void*) {
    const auto* m = reinterpret_cast<const membreobjet*>(moi);
    return PyUnicode_DecodeFSDefaultAndSize(m->nom, m->longueur);
}

PyObject* nombrut(PyObject* moi, void*) {
    const auto* m = reinterpret_cast<const membreobjet*>(moi);
    return PyBytes_FromStringAndSize(m->nom, m->longueur);
}

PyObject* reprmembre(PyObject* moi) {
    const py::object nom = py::reinterpret_steal<py::object>(nommembre(moi, nullptr));
    if (!nom) {
        return nullptr;
    }
    return PyUnicode_FromFormat("<sheaf.Member %R size=%u>", nom.ptr(),
                                reinterpret_cast<const membreobjet*>(moi)->size);
}

PyMemberDef champsmembre[] = {
    {"index", T_UINT, offsetof(membreobjet, index), READONLY,
     "Its place among the members, from 0."},
    {"entry", T_UINT, offsetof(membreobjet, entry), READONLY, "Its directory entry, from 0."},
    {"offset", T_UINT, offsetof(membreobjet, offset), READONLY, "The absolute offset of its data."},
    {"size", T_UINT, offsetof(membreobjet, size), READONLY, "Its size, as the tools list it."},
    {"file_size", T_UINT, offsetof(membreobjet, size), READONLY, "Its size, as zipfile names it."},
    {"present", T_UINT, offsetof(membreobjet, present), READONLY,
     "How many of those bytes the file holds (fewer when it is cut)."},
    {"refused", T_BOOL, offsetof(membreobjet, refused), READONLY,
     "Whether extraction on this system refuses its name."},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef calculsmembre[] = {
    {"name", nommembre, nullptr,
     "The name as a str, decoded as os.fsdecode does: the file name extraction makes.", nullptr},
    {"filename", nommembre, nullptr, "The name, as zipfile names it.", nullptr},
    {"rawname", nombrut, nullptr, "The name's bytes, as stored.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type, made once at import.
PyTypeObject* creetypemembre() {
    PyType_Slot cases[] = {
        {Py_tp_doc, const_cast<char*>("One member of an archive, as the tools list it.")},
        {Py_tp_members, champsmembre},
        {Py_tp_getset, calculsmembre},
        {Py_tp_repr, reinterpret_cast<void*>(reprmembre)},
        {0, nullptr},
    };
    unsigned int drapeaux = Py_TPFLAGS_DEFAULT;
#ifdef Py_TPFLAGS_DISALLOW_INSTANTIATION
    drapeaux |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
#endif
    PyType_Spec forme = {"sheaf.Member", sizeof(membreobjet), 0, drapeaux, cases};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&forme));
}

// A new Member for member i of the archive: a new reference, or nullptr with the error set.
PyObject* nouveaumembre(const sheaf* a, std::size_t i) {
    sheaf_member m;
    if (sheaf_member_at(a, i, &m) != SHEAF_OK) {
        PyErr_SetString(PyExc_IndexError, "no such member");
        return nullptr;
    }
    PyTypeObject* type = typemembre();
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) {
        return nullptr;
    }
    auto* x = reinterpret_cast<membreobjet*>(o);
    x->index = static_cast<unsigned int>(i);
    x->entry = static_cast<unsigned int>(m.entry);
    x->offset = m.offset;
    x->size = m.size;
    x->present = m.present;
    x->refused = m.refused != 0;
    const std::size_t n = std::min(std::strlen(m.name), sizeof x->nom - 1);
    std::memcpy(x->nom, m.name, n);
    x->longueur = static_cast<unsigned char>(n);
    return o;
}

struct Finding {
    bool error;
    std::optional<std::size_t> entry;
    std::uint64_t offset;
    int code;
    std::string text;
};

int recueille(const sheaf_finding* f, void* contexte) {
    auto& liste = *static_cast<std::vector<Finding>*>(contexte);
    std::optional<std::size_t> entree;
    if (f->entry != SIZE_MAX) {
        entree = f->entry;
    }
    liste.push_back({f->error != 0, entree, f->byte, f->code, f->text});
    return 0;
}

py::list constats(std::vector<Finding>& liste) {
    py::list sortie;
    for (Finding& f : liste) {
        sortie.append(py::cast(std::move(f)));
    }
    return sortie;
}

// Takes the lock without holding the interpreter while waiting for it, so that the holder,
// which may be waiting for the interpreter itself, can finish.
template <typename Lock> void take_lock(Lock& l) {
    if (!l.try_lock()) {
        py::gil_scoped_release libre;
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
        throw std::runtime_error(std::string(what) +
                                 " inside a call on it in this thread (a signal handler?) "
                                 "would wait for ever for that call");
    }
}

// The archive: a file, or bytes kept alive as long as it is open.
class Archive {
  public:
    explicit Archive(const py::object& source) {
        if (is_path(source)) {
            open_path(chemin(source));
            return;
        }
        if (!py::hasattr(source, "read")) {
            throw py::type_error("expected a path or a binary file object, not " +
                                 py::repr(py::type::of(source)).cast<std::string>());
        }
        const py::object nom = py::getattr(source, "name", py::none());
        if (py::isinstance<py::str>(nom) || py::isinstance<py::bytes>(nom)) {
            file_name = chemin(nom);
        }
        // Read through its descriptor where it has one: its bytes are never all in memory.
        // fileno() checked as os and select check it: an int in range, not negative.
        std::optional<int> fd;
        if (py::hasattr(source, "fileno")) {
            const int n = PyObject_AsFileDescriptor(source.ptr());
            if (n >= 0) {
                fd = n;
            } else if (PyErr_ExceptionMatches(PyExc_OSError) ||
                       PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear(); // io.UnsupportedOperation: no descriptor, its bytes are read
            } else {
                throw py::error_already_set();
            }
        }
        if (fd) {
            int status;
            {
                py::gil_scoped_release libre;
                status = sheaf_open_fd(*fd, &a);
            }
            if (status != SHEAF_OK) {
                echec(status, file_name);
            }
            return;
        }
        // A file object with no descriptor (io.BytesIO...): its bytes, from the start.
        std::optional<py::object> position;
        if (py::hasattr(source, "seekable") && source.attr("seekable")().cast<bool>()) {
            position = source.attr("tell")();
            source.attr("seek")(0);
        }
        const py::object octets = source.attr("read")();
        if (position) {
            source.attr("seek")(*position);
        }
        open_buffer(octets);
    }
    Archive(const py::object& donnees, bool) { open_buffer(donnees); }
    ~Archive() { sheaf_close(a); }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    // Waits for the calls in flight in other threads, which share the handle, then releases it.
    void close() {
        calls_here(users, "close()");
        std::unique_lock<std::shared_mutex> l(in_use, std::defer_lock);
        take_lock(l);
        sheaf_close(a);
        a = nullptr;
        gardees.reset();
    }
    const sheaf* ouvert() const {
        if (!a) {
            throw py::value_error("the archive is closed");
        }
        return a;
    }
    // Held by every call that uses the handle with the interpreter released: close() waits for
    // it rather than freeing the handle under the call.
    in_call<std::shared_lock<std::shared_mutex>> shared_use() const { return {in_use, users}; }

    std::size_t count() const { return sheaf_count(ouvert()); }

    py::object member(std::size_t i) const {
        PyObject* o = nouveaumembre(ouvert(), i);
        if (!o) {
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(o);
    }

    // What sheaf_member_at says of member i.
    sheaf_member fiche(std::size_t i) const {
        sheaf_member m;
        if (sheaf_member_at(ouvert(), i, &m) != SHEAF_OK) {
            throw py::index_error("no such member");
        }
        return m;
    }

    // One new object a member, in directory order: fait(archive, i) gives a new reference, or
    // nullptr with the error set.
    template <typename F> py::list parmembre(F fait) const {
        const sheaf* ici = ouvert();
        const std::size_t n = sheaf_count(ici);
        py::list liste(n);
        for (std::size_t i = 0; i < n; ++i) {
            PyObject* o = fait(ici, i);
            if (!o) {
                throw py::error_already_set();
            }
            PyList_SET_ITEM(liste.ptr(), static_cast<Py_ssize_t>(i), o);
        }
        return liste;
    }

    py::list infolist() const { return parmembre(nouveaumembre); }

    py::list namelist() const {
        return parmembre([](const sheaf* a, std::size_t i) {
            sheaf_member m;
            sheaf_member_at(a, i, &m);
            return PyUnicode_DecodeFSDefault(m.name);
        });
    }

    // A member given by name (str or bytes) or as a Member.
    std::size_t index(const py::object& qui) const {
        if (PyObject_TypeCheck(qui.ptr(), typemembre())) {
            // A Member holds nothing of its archive: one of another archive would otherwise
            // name whatever member has its place here.
            const auto* x = reinterpret_cast<const membreobjet*>(qui.ptr());
            sheaf_member m;
            if (sheaf_member_at(ouvert(), x->index, &m) != SHEAF_OK || m.entry != x->entry ||
                m.offset != x->offset || m.size != x->size ||
                std::strncmp(m.name, x->nom, sizeof x->nom) != 0) {
                const py::object nom =
                    py::reinterpret_steal<py::object>(nommembre(qui.ptr(), nullptr));
                PyErr_SetObject(PyExc_KeyError, nom ? nom.ptr() : qui.ptr());
                throw py::error_already_set();
            }
            return x->index;
        }
        const std::string nom = chemin(qui);
        size_t i = 0;
        if (sheaf_find(ouvert(), nom.c_str(), &i) != SHEAF_OK) {
            PyErr_SetObject(PyExc_KeyError, qui.ptr());
            throw py::error_already_set();
        }
        return i;
    }

    bool contains(const py::object& qui) const {
        if (!py::isinstance<py::str>(qui) && !py::isinstance<py::bytes>(qui)) {
            return false;
        }
        // A str that the file system's encoding cannot take (a lone surrogate) names no member.
        const py::object encode = py::module_::import("os").attr("fsencode");
        std::string nom;
        try {
            nom = encode(qui).cast<std::string>();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_UnicodeError)) {
                throw;
            }
            return false;
        }
        size_t i = 0;
        return nom.find('\0') == std::string::npos &&
               sheaf_find(ouvert(), nom.c_str(), &i) == SHEAF_OK;
    }

    py::bytes read(const py::object& qui) const {
        const std::size_t i = index(qui);
        const sheaf_member m = fiche(i);
        PyObject* octets = PyBytes_FromStringAndSize(nullptr, m.present);
        if (!octets) {
            throw py::error_already_set();
        }
        py::bytes sortie = py::reinterpret_steal<py::bytes>(octets);
        char* p = PyBytes_AS_STRING(octets);
        grandespages(p, m.present);
        std::uint64_t lus = 0;
        int64_t n = 0;
        {
            const auto l = shared_use();
            const sheaf* ici = ouvert();
            py::gil_scoped_release libre;
            while (lus < m.present && (n = sheaf_read(ici, i, lus, p + lus, m.present - lus)) > 0) {
                lus += static_cast<std::uint64_t>(n);
            }
        }
        if (lus < m.present) {
            raise_short_read(n, source(), m.name);
        }
        return sortie;
    }

    // One positioned read into a writable buffer, for the file object.
    std::size_t readinto(std::size_t i, std::uint64_t pos, const py::object& b) const {
        const exported_buffer vue(b, true);
        const auto l = shared_use();
        const sheaf* ici = ouvert();
        const sheaf_member m = fiche(i);
        int64_t n;
        {
            py::gil_scoped_release libre;
            n = sheaf_read(ici, i, pos, vue.data(), vue.size());
        }
        if (n < 0 || (n == 0 && vue.size() > 0 && pos < m.present)) {
            raise_short_read(n, source(), m.name);
        }
        return static_cast<std::size_t>(n);
    }

    py::list extractall(const py::object& path, const py::object& members, bool keep) const {
        std::vector<size_t> choisis;
        const bool tous = members.is_none();
        if (!tous) {
            for (const py::handle m : members) {
                choisis.push_back(index(py::reinterpret_borrow<py::object>(m)));
            }
        }
        const std::string dossier = path.is_none() ? std::string() : chemin(path);
        const sheaf* ici = ouvert(); // a closed archive raises
        py::list ecrits;
        if ((tous && sheaf_count(ici) == 0) || (!tous && choisis.empty())) {
            return ecrits; // nothing chosen: nothing written, no folder made
        }
        // "" is the current folder, as os.path.join makes it for zipfile.
        const bool current_folder = path.is_none() || dossier.empty();
        struct stat e;
        if (!current_folder && (stat(dossier.c_str(), &e) != 0 || !S_ISDIR(e.st_mode))) {
            // The folder and its parents, as zipfile makes them.
            // The path taken once (a PathLike may answer otherwise the next time), as bytes.
            py::module_::import("os").attr("makedirs")(py::bytes(dossier),
                                                       py::arg("exist_ok") = true);
        }
        sheaf_extract_options o{};
        o.directory = current_folder ? nullptr : dossier.c_str();
        o.members = tous ? nullptr : choisis.data();
        o.nmembers = choisis.size();
        o.flags = keep ? SHEAF_KEEP : 0;
        struct bilan {
            std::vector<std::string> ecrits;
            std::vector<std::string> rates;
        } b;
        const auto l = shared_use();
        ici = ouvert();
        // A few small members: a short job.
        std::uint64_t bytes = 0;
        const std::size_t n = tous ? sheaf_count(ici) : choisis.size();
        for (std::size_t k = 0; k < n && k <= 16; ++k) {
            sheaf_member m;
            sheaf_member_at(ici, tous ? k : choisis[k], &m);
            bytes += m.present;
        }
        const bool short_job = n <= 16 && bytes <= (1u << 20);
        const int status = interruptible(
            [&](const volatile sig_atomic_t* stop) {
                o.stop = stop;
                return sheaf_extract(
                    ici, &o,
                    [](const sheaf_event* e, void* c) {
                        bilan& b = *static_cast<bilan*>(c);
                        if (e->kind == SHEAF_EVENT_WRITTEN) {
                            b.ecrits.emplace_back(e->name);
                        } else if (e->kind == SHEAF_EVENT_TRUNCATED ||
                                   e->kind == SHEAF_EVENT_FAILED ||
                                   e->kind == SHEAF_EVENT_REFUSED || e->kind == SHEAF_EVENT_KEPT) {
                            const char* pourquoi =
                                e->kind == SHEAF_EVENT_TRUNCATED ? "cut short"
                                : e->kind == SHEAF_EVENT_KEPT ? "kept, a file of that name exists"
                                : e->status == SHEAF_ESYSTEM  ? std::strerror(e->error)
                                                              : sheaf_strerror(e->status);
                            b.rates.push_back(std::string(e->name) + ": " + pourquoi);
                        }
                        return 0;
                    },
                    &b);
            },
            short_job);
        if (!b.rates.empty()) {
            std::string texte = "members not written whole: ";
            for (std::size_t k = 0; k < b.rates.size(); ++k) {
                texte += (k ? "; " : "") + b.rates[k];
            }
            PyErr_SetString(exceptions().base.ptr(), texte.c_str());
            throw py::error_already_set();
        }
        if (status != SHEAF_OK) {
            echec(status, dossier);
        }
        const py::object joint = py::module_::import("os").attr("path").attr("join");
        const py::object folder = py::module_::import("os").attr("fsdecode")(py::bytes(dossier));
        for (const std::string& nom : b.ecrits) {
            ecrits.append(path.is_none() ? py::object(nomtexte(nom.c_str()))
                                         : joint(folder, nomtexte(nom.c_str())));
        }
        return ecrits;
    }

    // The archive this handle reads, whatever its path holds now.
    py::list check() const {
        std::vector<Finding> liste;
        int status;
        {
            const auto l = shared_use();
            const sheaf* ici = ouvert();
            py::gil_scoped_release libre;
            status = sheaf_check_handle(ici, recueille, &liste);
        }
        if (status < 0) {
            echec(status, source());
        }
        return constats(liste);
    }

  private:
    void open_path(const std::string& fichier) {
        file_name = fichier;
        int status;
        {
            py::gil_scoped_release libre;
            status = sheaf_open(fichier.c_str(), &a);
        }
        if (status != SHEAF_OK) {
            echec(status, fichier);
        }
    }
    void open_buffer(const py::object& donnees) {
        gardees = std::make_unique<exported_buffer>(donnees, false);
        const int status = sheaf_open_memory(gardees->data(), gardees->size(), &a);
        if (status != SHEAF_OK) {
            gardees.reset();
            echec(status);
        }
    }
    const std::string& source() const { return file_name; }

    sheaf* a = nullptr;
    std::string file_name;                    // the path, "" for bytes
    std::unique_ptr<exported_buffer> gardees; // the bytes, exported until close
    mutable std::shared_mutex in_use;
    mutable std::vector<unsigned long> users;
};

// The archives that this process is changing, by device and inode: a second change of one of
// them would wait for ever on the lock that the first holds.
std::set<std::pair<dev_t, ino_t>>& archives_being_changed() {
    static std::set<std::pair<dev_t, ino_t>> files; // read and changed with the interpreter held
    return files;
}

std::optional<std::pair<dev_t, ino_t>> identity_of(const std::string& fichier) {
    struct stat e;
    if (stat(fichier.c_str(), &e) != 0) {
        return std::nullopt;
    }
    return std::make_pair(e.st_dev, e.st_ino);
}

// A change of an archive: collected, then committed or discarded.
class Editor {
  public:
    // Waits for another change by trying again every 20 ms with the interpreter released,
    // rather than in the library, so that a Ctrl-C ends the wait at once.
    Editor(const py::object& path, int flags, bool wait) : cible(chemin(path)) {
        for (;;) {
            int status;
            {
                py::gil_scoped_release libre;
                status = sheaf_edit(cible.c_str(), flags | SHEAF_NO_WAIT, &w);
            }
            if (status == SHEAF_OK) {
                break;
            }
            const auto id = identity_of(cible);
            const bool held_here = id && archives_being_changed().count(*id) > 0;
            if (status != SHEAF_EBUSY || !wait || held_here) {
                if (held_here) {
                    PyErr_SetString(exceptions().occupe.ptr(),
                                    (py::repr(nomtexte(cible.c_str())).cast<std::string>() +
                                     ": this process is changing it already")
                                        .c_str());
                    throw py::error_already_set();
                }
                if (status == SHEAF_EEXIST) {
                    PyErr_SetObject(PyExc_FileExistsError,
                                    py::make_tuple(EEXIST,
                                                   "the archive is there already (replace=True "
                                                   "puts a new one in its place)",
                                                   nomtexte(cible.c_str()))
                                        .ptr());
                    throw py::error_already_set();
                }
                echec(status, cible);
            }
            sleep_and_check_signals();
        }
        identity = identity_of(cible);
        if (identity && !archives_being_changed().insert(*identity).second) {
            identity.reset();
        }
    }
    ~Editor() {
        sheaf_discard(w);
        release_held();
    }
    Editor(const Editor&) = delete;
    Editor& operator=(const Editor&) = delete;

    // The writer, for one call at a time: calls from other threads wait for it, and the lock
    // is held by every call that uses the writer with the interpreter released.
    sheaf_writer* ouvert() const {
        if (!w) {
            throw py::value_error("the change is committed or discarded");
        }
        return w;
    }
    in_call<std::unique_lock<std::mutex>> one_at_a_time() {
        calls_here(users, "a call on a change");
        return {in_use, users};
    }

    void add(const py::object& path) {
        const std::string fichier = chemin(path);
        const auto l = one_at_a_time();
        sheaf_writer* ici = ouvert();
        int status;
        {
            py::gil_scoped_release libre;
            status = sheaf_add_file(ici, fichier.c_str());
        }
        if (status != SHEAF_OK) {
            const int erreur = errno;
            const char* echoue = sheaf_writer_failed_path(ici);
            const std::string failed = echoue ? echoue : fichier;
            const std::string nom = failed.substr(failed.find_last_of('/') + 1);
            const std::string shown = py::repr(nomtexte(failed.c_str())).cast<std::string>();
            if (status == SHEAF_ENAME) {
                echec(status, nom);
            }
            if (status == SHEAF_EEXIST) {
                const char* first = sheaf_writer_first_path(ici);
                raise_name_refused(nom, first ? "added twice, by " +
                                                    py::repr(nomtexte(first)).cast<std::string>() +
                                                    " and " + shown
                                              : "added twice");
            }
            if (status == SHEAF_EINVAL && (erreur == EISDIR || erreur == ELOOP)) {
                const std::string texte =
                    "the folder " + py::repr(nomtexte(fichier.c_str())).cast<std::string>() +
                    (erreur == EISDIR ? " holds a folder, which an archive cannot hold"
                                      : " holds a link, which an archive does not follow");
                PyErr_SetObject(PyExc_OSError,
                                py::make_tuple(erreur, texte, nomtexte(failed.c_str())).ptr());
                throw py::error_already_set();
            }
            if (status == SHEAF_EINVAL) {
                PyErr_SetString(exceptions().base.ptr(), (shown + ": not a regular file").c_str());
                throw py::error_already_set();
            }
            errno = erreur;
            echec(status, failed);
        }
    }
    // str data is stored as its UTF-8 bytes, as zipfile's writestr stores it.
    void add_bytes(const py::object& name, const py::object& data) {
        const std::string nom = chemin(name);
        const py::object octets =
            py::isinstance<py::str>(data) ? py::object(data.attr("encode")("utf-8")) : data;
        auto vue = std::make_unique<exported_buffer>(octets, false);
        const auto l = one_at_a_time();
        const int status = sheaf_add_memory(ouvert(), nom.c_str(), vue->data(), vue->size());
        if (status == SHEAF_EEXIST) {
            raise_name_refused(nom, "added twice");
        }
        if (status != SHEAF_OK) {
            echec(status, nom);
        }
        gardees.push_back(std::move(vue)); // the library keeps no copy: exported until the end
    }
    void remove(const py::object& name) {
        const std::string nom = chemin(name);
        const auto l = one_at_a_time();
        const int status = sheaf_remove(ouvert(), nom.c_str());
        if (status == SHEAF_ENOTFOUND) {
            PyErr_SetObject(PyExc_KeyError, name.ptr());
            throw py::error_already_set();
        }
        if (status != SHEAF_OK) {
            echec(status, nom);
        }
    }
    void commit() {
        const auto l = one_at_a_time();
        sheaf_writer* ici = ouvert();
        w = nullptr;
        // A file added that cannot be read now, or is no longer the one added: the error is
        // that file's, not the archive's.
        struct failure {
            std::string path;
            int error = 0;
        } failed;
        int status;
        try {
            status = interruptible([&](const volatile sig_atomic_t* stop) {
                sheaf_writer_stop_on(ici, stop);
                return sheaf_commit(
                    ici,
                    [](const sheaf_event* e, void* c) {
                        if (e->kind == SHEAF_EVENT_FAILED && e->name) {
                            auto& f = *static_cast<failure*>(c);
                            f.path = e->name;
                            f.error = e->error;
                        }
                        return 0;
                    },
                    &failed);
            });
        } catch (...) {
            release_held();
            throw;
        }
        release_held();
        if (status == SHEAF_ESYSTEM && !failed.path.empty()) {
            errno = failed.error;
            echec(status, failed.path);
        }
        if (status != SHEAF_OK && !failed.path.empty()) {
            PyErr_SetString(exceptions().base.ptr(),
                            (py::repr(nomtexte(failed.path.c_str())).cast<std::string>() +
                             ": changed since it was added (another file in its place, or "
                             "another size)")
                                .c_str());
            throw py::error_already_set();
        }
        if (status != SHEAF_OK) {
            echec(status, cible);
        }
    }
    void discard() {
        const auto l = one_at_a_time();
        sheaf_discard(w);
        w = nullptr;
        release_held();
    }
    bool ouvertencore() const { return w != nullptr; }

  private:
    [[noreturn]] void raise_name_refused(const std::string& nom, const std::string& pourquoi) {
        PyErr_SetString(exceptions().nom.ptr(),
                        ("member name " + py::repr(nomtexte(nom.c_str())).cast<std::string>() +
                         " refused: " + pourquoi)
                            .c_str());
        throw py::error_already_set();
    }
    // What the change held: the buffers it exported and its place among the changes.
    void release_held() {
        gardees.clear();
        if (identity) {
            archives_being_changed().erase(*identity);
            identity.reset();
        }
    }

    sheaf_writer* w = nullptr;
    std::string cible;
    std::vector<std::unique_ptr<exported_buffer>> gardees;
    std::optional<std::pair<dev_t, ino_t>> identity;
    std::mutex in_use;
    std::vector<unsigned long> users;
};

py::list checkpath(const py::object& path) {
    const std::string fichier = chemin(path);
    std::vector<Finding> liste;
    int status;
    {
        py::gil_scoped_release libre;
        status = sheaf_check(fichier.c_str(), recueille, &liste);
    }
    if (status < 0) {
        echec(status, fichier);
    }
    return constats(liste);
}

} // namespace

PYBIND11_MODULE(sheaf, m) {
    m.doc() = "Read, extract, check and change group files, in the shape of zipfile.";
    m.attr("__version__") = sheaf_version();

    erreurs& e = exceptions();
    e.base = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
        "sheaf.Error", "Base of the errors of this module.", nullptr, nullptr));
    e.archive = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
        "sheaf.BadArchive",
        "An archive cut in its directory, or one that a change refuses for its check errors.",
        e.base.ptr(), nullptr));
    const py::tuple bases =
        py::make_tuple(e.base, py::reinterpret_borrow<py::object>(PyExc_ValueError));
    e.nom = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
        "sheaf.NameRefused", "A member name that the format or a system refuses.", bases.ptr(),
        nullptr));
    e.occupe = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
        "sheaf.Busy", "Another change holds the archive.", e.base.ptr(), nullptr));
    e.not_group = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
        "sheaf.NotAGroupFile",
        "A file whose directory cannot be a group file's: not an archive of this kind.",
        e.archive.ptr(), nullptr));
    m.attr("Error") = e.base;
    m.attr("BadArchive") = e.archive;
    m.attr("NameRefused") = e.nom;
    m.attr("Busy") = e.occupe;
    m.attr("NotAGroupFile") = e.not_group;
    main_thread_id() =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();

    typemembre() = creetypemembre();
    if (!typemembre()) {
        throw py::error_already_set();
    }
    m.attr("Member") =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(typemembre()));

    py::class_<Finding>(m, "Finding", "One finding of a check on an archive's layout.")
        .def_readonly("error", &Finding::error, "True for an error, False for a remark.")
        .def_readonly("entry", &Finding::entry, "The directory entry, or None.")
        .def_readonly("offset", &Finding::offset, "The byte of the file concerned.")
        .def_readonly("code", &Finding::code, "One stable code per kind of finding.")
        .def_readonly("text", &Finding::text, "The text that sheaf --check prints.")
        .def("__repr__", [](const Finding& f) { return "<sheaf.Finding " + f.text + ">"; });

    py::class_<Archive>(m, "Archive",
                        "An open group file. Archive(path) opens a file, Archive(fileobj) a binary "
                        "file object; sheaf.open_bytes opens bytes. Use it in a with block, or "
                        "close() it.")
        .def(py::init<const py::object&>(), py::arg("path"))
        .def("close", &Archive::close,
             "Releases the archive, once the calls that other threads are making on it end.")
        .def("__enter__", [](Archive& a) -> Archive& { return a; })
        .def("__exit__", [](Archive& a, const py::args&) { a.close(); })
        .def("__len__", &Archive::count)
        .def("__iter__", [](const Archive& a) { return py::iter(a.infolist()); })
        .def("__contains__", &Archive::contains)
        .def("namelist", &Archive::namelist, "The members' names, in directory order.")
        .def("infolist", &Archive::infolist, "The members, in directory order.")
        .def(
            "getinfo",
            [](const Archive& a, const py::object& name) { return a.member(a.index(name)); },
            py::arg("name"), "The member of that name (the first one); KeyError when absent.")
        .def("read", &Archive::read, py::arg("member"),
             "The member's bytes (those present, for a cut one).")
        .def("_readinto", &Archive::readinto)
        .def("_name", [](const Archive& a, std::size_t i) { return nomtexte(a.fiche(i).name); })
        .def("_index", &Archive::index)
        .def("_present", [](const Archive& a, std::size_t i) { return a.fiche(i).present; })
        .def(
            "extract",
            [](const Archive& a, const py::object& member, const py::object& path, bool keep) {
                py::list un;
                un.append(member);
                const py::list ecrits = a.extractall(path, un, keep);
                return py::object(ecrits[0]);
            },
            py::arg("member"), py::arg("path") = py::none(), py::kw_only(), py::arg("keep") = false,
            "Writes the member beneath path (the current folder by default, made with its "
            "parents if need be), aside and then named, with no link followed; returns the "
            "path written.")
        .def("extractall", &Archive::extractall, py::arg("path") = py::none(),
             py::arg("members") = py::none(), py::kw_only(), py::arg("keep") = false,
             "Writes every member, or those given, beneath path (made with its parents if need "
             "be); a member that could not be written raises sheaf.Error after the others are "
             "done, naming each. Ctrl-C stops it within a member, leaving no part of one. "
             "Returns the paths written.")
        .def("check", &Archive::check,
             "The findings of a check of the open archive's layout (the file it opened, "
             "whatever its path holds now).");

    m.def(
        "open", [](const py::object& file) { return std::make_unique<Archive>(file); },
        py::arg("path"),
        "Opens the group file at a path (str, bytes or os.PathLike) or a binary file object "
        "(read through its descriptor where it has one; otherwise its bytes are read).");
    m.def(
        "open_bytes", [](py::buffer data) { return std::make_unique<Archive>(data, true); },
        py::arg("data"),
        "Opens an archive held in any bytes-like object, which the archive keeps alive.");
    m.def("check", &checkpath, py::arg("path"),
          "The findings of a check of the file at path; a file cut in its directory is one.");

    py::class_<Editor>(m, "Editor",
                       "A change of an archive, written in one step by commit(), or dropped "
                       "by discard(). Leaving a with block commits; an exception discards.")
        .def("add", &Editor::add, py::arg("path"),
             "Adds the file at path under its last component; a folder adds its files.")
        .def("add_bytes", &Editor::add_bytes, py::arg("name"), py::arg("data"),
             "Adds the bytes (any C-contiguous bytes-like object, kept from changing until the "
             "commit or discard; a str is stored as UTF-8) as member name.")
        .def("remove", &Editor::remove, py::arg("name"), "Removes every member of that name.")
        .def("commit", &Editor::commit,
             "Writes the new archive aside and puts it in place in one step; Ctrl-C stops it, "
             "leaving the archive as it was.")
        .def("discard", &Editor::discard, "Drops the change; the archive stays as it was.")
        .def("__enter__", [](Editor& e) -> Editor& { return e; })
        .def("__exit__",
             [](Editor& e, const py::object& type, const py::object&, const py::object&) {
                 if (!e.ouvertencore()) {
                     return;
                 }
                 if (type.is_none()) {
                     e.commit();
                 } else {
                     e.discard();
                 }
             });

    m.def(
        "edit",
        [](const py::object& path, bool create, bool wait) {
            return std::make_unique<Editor>(path, create ? SHEAF_CREATE : 0, wait);
        },
        py::arg("path"), py::kw_only(), py::arg("create") = false, py::arg("wait") = true,
        "Starts a change of the archive at path; with create, a new archive in its place. While "
        "another change holds it, waits (Ctrl-C stops the wait) or, with wait=False, raises "
        "sheaf.Busy; a second change of an archive this process is changing raises sheaf.Busy "
        "at once.");
    m.def(
        "create",
        [](const py::object& path, const py::iterable& files, bool exclusive, bool replace) {
            std::vector<py::object> liste;
            for (const py::handle f : files) {
                liste.push_back(py::reinterpret_borrow<py::object>(f));
            }
            // The command line's rule: an archive holds at least one file.
            if (liste.empty()) {
                throw py::value_error("no files to pack: an archive holds at least one");
            }
            const bool replacing = replace && !exclusive;
            Editor e(path, SHEAF_CREATE | (replacing ? 0 : SHEAF_EXCLUSIVE), true);
            for (const py::object& f : liste) {
                e.add(f);
                if (PyErr_CheckSignals() != 0) {
                    throw py::error_already_set();
                }
            }
            e.commit();
        },
        py::arg("path"), py::arg("files"), py::kw_only(), py::arg("exclusive") = false,
        py::arg("replace") = false,
        "Packs the files (at least one) into a new archive at path, in one step. An archive "
        "already there raises FileExistsError, unless replace=True puts the new one in its "
        "place. Ctrl-C stops it, leaving no archive or the old one.");

    // Archive.open: a binary file object over one member, readable and seekable, reading
    // into the caller's buffer with no copy of its own. The code starts on the first line:
    // pybind11 dedents code that starts with a newline, importing textwrap and re for it,
    // which would double the time of the import.
    py::exec(R"py(import io as _io
import operator as _operator

class MemberFile(_io.RawIOBase):
    """One member of an archive as a binary file: readable and seekable."""

    def __init__(self, archive, index, size):
        self._archive, self._index, self._size, self._pos = archive, index, size, 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def readinto(self, b):
        n = self._archive._readinto(self._index, self._pos, b)
        self._pos += n
        return n

    def seek(self, offset, whence=0):
        offset = _operator.index(offset)
        if whence == 0:
            base = 0
        elif whence == 1:
            base = self._pos
        elif whence == 2:
            base = self._size
        else:
            raise ValueError("invalid whence (%r, should be 0, 1 or 2)" % (whence,))
        if base + offset < 0:
            raise ValueError("negative seek position %d" % (base + offset))
        if base + offset >= 1 << 64:
            raise OverflowError("seek position past 2**64")
        self._pos = base + offset
        return self._pos

    def tell(self):
        return self._pos

def _open(self, member, mode="r"):
    """The member (a name or a Member) as a binary file object, readable and seekable."""
    if mode != "r":
        raise ValueError('open() requires mode "r"')
    index = self._index(member)
    return _io.BufferedReader(MemberFile(self, index, self._present(index)))

def _shown(name):
    # A name read from an archive may hold a control byte (an ESC clears the screen) or a byte
    # that the file system's encoding cannot decode, which a strict terminal cannot print.
    return "".join("?" if c < " " or c == "\x7f" or "\udc80" <= c <= "\udcff" else c
                   for c in name)

def _printdir(self, file=None):
    """Prints a table of the members, name and size, to sys.stdout or file; a control byte
    or one that does not decode is shown as '?', as the tools show them."""
    print("%-46s %12s" % ("File Name", "Size"), file=file)
    for m in self.infolist():
        print("%-46s %12d" % (_shown(m.name), m.size), file=file)

def _testzip(self):
    """The name of the first member that cannot be read whole, or None."""
    for m in self.infolist():
        if m.present < m.size:
            return m.name
        try:
            with self.open(m) as f:
                while f.read(1 << 20):
                    pass
        except (Error, OSError):
            return m.name
    return None

def is_group_file(filename):
    """Whether the file (a path or a binary file object) opens as a group file."""
    try:
        Archive(filename).close()
    except (Error, OSError):
        return False
    return True

Archive.open = _open
Archive.printdir = _printdir
Archive.testzip = _testzip
del _open, _printdir, _testzip
)py",
             m.attr("__dict__"));
}
