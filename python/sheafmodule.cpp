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

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// The module's exceptions, made once at import.
struct erreurs {
    py::object base, archive, nom, occupe;
};

erreurs& exceptions() {
    static erreurs e; // set by the module's init, read only afterwards
    return e;
}

// A path as the system takes it: str, bytes or os.PathLike, encoded as os.fsencode does.
std::string chemin(const py::object& o) {
    const py::object encode = py::module_::import("os").attr("fsencode");
    return encode(o).cast<std::string>();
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

// Raises the Python error for a status; filename names the file for system failures.
[[noreturn]] void echec(int status, const std::string& filename = "") {
    switch (status) {
    case SHEAF_ESYSTEM: {
        const int erreur = errno;
        py::object nom =
            filename.empty() ? py::object(py::none()) : py::object(nomtexte(filename.c_str()));
        PyErr_SetObject(PyExc_OSError, py::make_tuple(erreur, std::strerror(erreur), nom).ptr());
        throw py::error_already_set();
    }
    case SHEAF_ENOMEM:
        throw std::bad_alloc();
    case SHEAF_ETRUNCATED:
    case SHEAF_EDAMAGED:
    case SHEAF_ENOTGROUP:
        PyErr_SetString(exceptions().archive.ptr(), sheaf_strerror(status));
        break;
    case SHEAF_ENAME:
        PyErr_SetString(exceptions().nom.ptr(), sheaf_strerror(status));
        break;
    case SHEAF_EBUSY:
        PyErr_SetString(exceptions().occupe.ptr(), sheaf_strerror(status));
        break;
    case SHEAF_ENOTFOUND:
        PyErr_SetString(PyExc_KeyError, filename.c_str());
        break;
    case SHEAF_EEXIST: {
        py::object nom =
            filename.empty() ? py::object(py::none()) : py::object(nomtexte(filename.c_str()));
        PyErr_SetObject(PyExc_FileExistsError,
                        py::make_tuple(EEXIST, sheaf_strerror(status), nom).ptr());
        break;
    }
    default:
        PyErr_SetString(exceptions().base.ptr(), sheaf_strerror(status));
        break;
    }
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
    {"present", T_UINT, offsetof(membreobjet, present), READONLY,
     "How many of those bytes the file holds (fewer when it is cut)."},
    {"refused", T_BOOL, offsetof(membreobjet, refused), READONLY,
     "Whether extraction on this system refuses its name."},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef calculsmembre[] = {
    {"name", nommembre, nullptr,
     "The name as a str, decoded as os.fsdecode does: the file name extraction makes.", nullptr},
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

// The archive: a file, or bytes kept alive as long as it is open.
class Archive {
  public:
    explicit Archive(const py::object& path) : source(chemin(path)) {
        int status;
        {
            py::gil_scoped_release libre;
            status = sheaf_open(source.c_str(), &a);
        }
        if (status != SHEAF_OK) {
            echec(status, source);
        }
    }
    Archive(py::buffer donnees, bool) : gardees(donnees) {
        vue = donnees.request();
        const int status = sheaf_open_memory(vue.ptr, static_cast<size_t>(vue.size), &a);
        if (status != SHEAF_OK) {
            echec(status);
        }
    }
    ~Archive() { sheaf_close(a); }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    void close() {
        sheaf_close(a);
        a = nullptr;
    }
    const sheaf* ouvert() const {
        if (!a) {
            throw py::value_error("the archive is closed");
        }
        return a;
    }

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
            const std::size_t i = reinterpret_cast<const membreobjet*>(qui.ptr())->index;
            if (i >= count()) {
                throw py::index_error("no such member");
            }
            return i;
        }
        const std::string nom = chemin(qui);
        size_t i = 0;
        if (sheaf_find(ouvert(), nom.c_str(), &i) != SHEAF_OK) {
            throw py::key_error(py::repr(qui).cast<std::string>());
        }
        return i;
    }

    bool contains(const py::object& qui) const {
        if (!py::isinstance<py::str>(qui) && !py::isinstance<py::bytes>(qui)) {
            return false;
        }
        size_t i = 0;
        return sheaf_find(ouvert(), chemin(qui).c_str(), &i) == SHEAF_OK;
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
            py::gil_scoped_release libre;
            while (lus < m.present && (n = sheaf_read(a, i, lus, p + lus, m.present - lus)) > 0) {
                lus += static_cast<std::uint64_t>(n);
            }
        }
        if (n < 0) {
            echec(static_cast<int>(n), source);
        }
        return sortie;
    }

    // One positioned read into a writable buffer, for the file object.
    std::size_t readinto(std::size_t i, std::uint64_t pos, py::buffer b) const {
        py::buffer_info vue = b.request(true);
        const sheaf* ici = ouvert();
        int64_t n;
        {
            py::gil_scoped_release libre;
            n = sheaf_read(ici, i, pos, vue.ptr, static_cast<size_t>(vue.size * vue.itemsize));
        }
        if (n < 0) {
            echec(static_cast<int>(n), source);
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
        sheaf_extract_options o{};
        o.directory = path.is_none() ? nullptr : dossier.c_str();
        o.members = tous ? nullptr : choisis.data();
        o.nmembers = choisis.size();
        o.flags = keep ? SHEAF_KEEP : 0;
        struct bilan {
            std::vector<std::string> ecrits;
            std::vector<std::string> rates;
        } b;
        // Asked for with the interpreter held: a closed archive raises.
        const sheaf* ici = ouvert();
        int status;
        {
            py::gil_scoped_release libre;
            status = sheaf_extract(
                ici, &o,
                [](const sheaf_event* e, void* c) {
                    bilan& b = *static_cast<bilan*>(c);
                    if (e->kind == SHEAF_EVENT_WRITTEN) {
                        b.ecrits.emplace_back(e->name);
                    } else if (e->kind == SHEAF_EVENT_TRUNCATED || e->kind == SHEAF_EVENT_FAILED ||
                               e->kind == SHEAF_EVENT_REFUSED || e->kind == SHEAF_EVENT_KEPT) {
                        const char* pourquoi =
                            e->kind == SHEAF_EVENT_TRUNCATED ? "cut short"
                            : e->kind == SHEAF_EVENT_KEPT    ? "kept, a file of that name exists"
                            : e->status == SHEAF_ESYSTEM     ? std::strerror(e->error)
                                                             : sheaf_strerror(e->status);
                        b.rates.push_back(std::string(e->name) + ": " + pourquoi);
                    }
                    return 0;
                },
                &b);
        }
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
        py::list ecrits;
        for (const std::string& nom : b.ecrits) {
            ecrits.append(path.is_none() ? py::object(nomtexte(nom.c_str()))
                                         : joint(py::module_::import("os").attr("fsdecode")(path),
                                                 nomtexte(nom.c_str())));
        }
        return ecrits;
    }

    py::list check() const {
        ouvert(); // a closed archive is closed for every call
        std::vector<Finding> liste;
        int status;
        {
            py::gil_scoped_release libre;
            status = source.empty() ? sheaf_check_memory(vue.ptr, static_cast<size_t>(vue.size),
                                                         recueille, &liste)
                                    : sheaf_check(source.c_str(), recueille, &liste);
        }
        if (status < 0) {
            echec(status, source);
        }
        return constats(liste);
    }

  private:
    sheaf* a = nullptr;
    std::string source; // the path, "" for bytes
    py::object gardees; // the bytes, kept alive
    py::buffer_info vue;
};

// A change of an archive: collected, then committed or discarded.
class Editor {
  public:
    Editor(const py::object& path, int flags) : cible(chemin(path)) {
        int status;
        {
            py::gil_scoped_release libre;
            status = sheaf_edit(cible.c_str(), flags, &w);
        }
        if (status != SHEAF_OK) {
            echec(status, cible);
        }
    }
    ~Editor() { sheaf_discard(w); }
    Editor(const Editor&) = delete;
    Editor& operator=(const Editor&) = delete;

    sheaf_writer* ouvert() const {
        if (!w) {
            throw py::value_error("the change is committed or discarded");
        }
        return w;
    }
    void add(const py::object& path) {
        const std::string fichier = chemin(path);
        sheaf_writer* ici = ouvert();
        int status;
        {
            py::gil_scoped_release libre;
            status = sheaf_add_file(ici, fichier.c_str());
        }
        if (status != SHEAF_OK) {
            const char* echoue = sheaf_writer_failed_path(ici);
            echec(status, echoue ? echoue : fichier);
        }
    }
    void add_bytes(const py::object& name, py::buffer data) {
        const std::string nom = chemin(name);
        py::buffer_info vue = data.request();
        const int status =
            sheaf_add_memory(ouvert(), nom.c_str(), vue.ptr, static_cast<size_t>(vue.size));
        if (status != SHEAF_OK) {
            echec(status, nom);
        }
        gardees.append(data); // the library keeps no copy: the bytes live until the commit
    }
    void remove(const py::object& name) {
        const std::string nom = chemin(name);
        const int status = sheaf_remove(ouvert(), nom.c_str());
        if (status != SHEAF_OK) {
            echec(status, nom);
        }
    }
    void commit() {
        sheaf_writer* ici = ouvert();
        w = nullptr;
        int status;
        {
            py::gil_scoped_release libre;
            status = sheaf_commit(ici, nullptr, nullptr);
        }
        gardees = py::list();
        if (status != SHEAF_OK) {
            echec(status, cible);
        }
    }
    void discard() {
        sheaf_discard(w);
        w = nullptr;
        gardees = py::list();
    }
    bool ouvertencore() const { return w != nullptr; }

  private:
    sheaf_writer* w = nullptr;
    std::string cible;
    py::list gardees;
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
    m.attr("Error") = e.base;
    m.attr("BadArchive") = e.archive;
    m.attr("NameRefused") = e.nom;
    m.attr("Busy") = e.occupe;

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
                        "An open group file. Archive(path) opens a file; sheaf.open_bytes opens "
                        "bytes. Use it in a with block, or close() it.")
        .def(py::init<const py::object&>(), py::arg("path"))
        .def("close", &Archive::close, "Releases the archive.")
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
            "Writes the member beneath path (the current folder by default), aside and then "
            "named, with no link followed; returns the path written.")
        .def("extractall", &Archive::extractall, py::arg("path") = py::none(),
             py::arg("members") = py::none(), py::kw_only(), py::arg("keep") = false,
             "Writes every member, or those given, beneath path; a member that could not be "
             "written raises sheaf.Error after the others are done, naming each. Returns the "
             "paths written.")
        .def("check", &Archive::check, "The findings of a check of the archive's layout.");

    m.def(
        "open", [](const py::object& path) { return std::make_unique<Archive>(path); },
        py::arg("path"), "Opens the group file at path (str, bytes or os.PathLike).");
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
             "Adds the bytes as member name.")
        .def("remove", &Editor::remove, py::arg("name"), "Removes every member of that name.")
        .def("commit", &Editor::commit,
             "Writes the new archive aside and puts it in place in one step.")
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
        [](const py::object& path, bool create) {
            return std::make_unique<Editor>(path, create ? SHEAF_CREATE : 0);
        },
        py::arg("path"), py::kw_only(), py::arg("create") = false,
        "Starts a change of the archive at path; with create, a new archive in its place.");
    m.def(
        "create",
        [](const py::object& path, const py::iterable& files, bool exclusive) {
            Editor e(path, SHEAF_CREATE | (exclusive ? SHEAF_EXCLUSIVE : 0));
            for (const py::handle f : files) {
                e.add(py::reinterpret_borrow<py::object>(f));
            }
            e.commit();
        },
        py::arg("path"), py::arg("files"), py::kw_only(), py::arg("exclusive") = false,
        "Packs the files into a new archive at path, in one step.");

    // Archive.open: a binary file object over one member, readable and seekable, reading
    // into the caller's buffer with no copy of its own. The code starts on the first line:
    // pybind11 dedents code that starts with a newline, importing textwrap and re for it,
    // which would double the time of the import.
    py::exec(R"(import io as _io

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
        base = {0: 0, 1: self._pos, 2: self._size}[whence]
        if base + offset < 0:
            raise ValueError("negative position")
        self._pos = base + offset
        return self._pos

    def tell(self):
        return self._pos

def _open(self, member):
    """The member (a name or a Member) as a binary file object, readable and seekable."""
    index = self._index(member)
    return _io.BufferedReader(MemberFile(self, index, self._present(index)))

Archive.open = _open
del _open
)",
             m.attr("__dict__"));
}
