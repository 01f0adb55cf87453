// Packing files into a group file and changing one: changes are collected on a writer, checked
// as they come, and written in one step by the commit. The archive is written beside its final
// place and renamed onto it only when complete and on the disk, so that a failure or a kill
// leaves the old archive (or none) as it was.
#ifndef SHEAF_PACKING_H
#define SHEAF_PACKING_H

#include "extraction.h"
#include "sheaf.h"

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// A member of the archive to write: a file, bytes in memory, or a member of the archive being
// changed.
struct aajouter {
    enum genre : std::uint8_t { garde, fichier, memoire } origine = garde;
    bool remplace = false;      // it takes the place of an old member
    std::uint32_t debutnom = 0; // where the name starts in chemin
    std::string chemin;         // a file's path, as given, or the member's name
#ifdef _WIN32
    // The member name where it is not chemin's tail: a file's name in the ANSI code page, as
    // paths are UTF-8 here. Windows only: 65,534 members would carry 2 MB of empty strings.
    std::string nomlocal;
#endif
    std::uint64_t taille = 0;
    std::uint32_t posi = 0;                // a kept member's offset in the old archive
    std::uint32_t entree = 0;              // and its entry there
    const unsigned char* octets = nullptr; // memory's bytes
    identite id;                           // a file's identity when it was looked at
    std::uint64_t change = 0;              // and its last change then (etatfichier::change)

    // The member name, NUL-terminated as both strings are: the path's last component, or
    // nomlocal.
    std::string_view nom() const {
#ifdef _WIN32
        if (!nomlocal.empty()) {
            return nomlocal;
        }
#endif
        return std::string_view(chemin).substr(debutnom);
    }
};

struct retire {
    std::uint32_t entree; // in the old archive
    std::string nom;
    std::uint32_t posi;
    std::uint32_t taille;
};

struct ecrivain {
    ecrivain() = default;
    ecrivain(const ecrivain&) = delete;
    ecrivain& operator=(const ecrivain&) = delete;
    // The lock on the name goes last, once the archive is closed.
    ~ecrivain() {
        ancienne.reset();
        fermedescripteur(verrou);
        unlock_change(name_lock);
    }

    descripteur verrou = descripteurnul; // create over an existing file: that file, locked
    bool suitliens = false;              // SHEAF_DEREFERENCE
    std::string cible;                   // the file that changes: the path with links followed
    std::unique_ptr<groupelu> ancienne;  // the archive being changed, locked; null for create
    bool archiveexiste = false;          // a file is at cible (create replaces it)
    bool exclusif = false; // SHEAF_EXCLUSIVE with no file at cible: the commit replaces none
    etatfichier etatarchive;
    change_lock name_lock; // on the name cible, held past the rename
    // The new archive's members, in order; in chunks, so that 65,534 of them never cost a copy
    // of the whole list as it grows.
    std::deque<aajouter> membres;
    // Folded name -> index in membres; one not kept from the old archive came in with this
    // change, and another of that name is refused.
    std::unordered_map<std::string, std::size_t> parnom;
    std::vector<retire> retires;
    std::uint64_t tailles = 0;   // the members' sizes added up
    std::string echoue, premier; // sheaf_writer_failed_path, sheaf_writer_first_path
    const arret* stop = nullptr; // sheaf_edit_stop_on, sheaf_writer_stop_on
};

// stop: watched while the lock is awaited, and then by the commit (sheaf_edit_stop_on).
int commenceecriture(const char* chemin, int drapeaux, const arret* stop,
                     std::unique_ptr<ecrivain>& w);
int ajoutefichier(ecrivain& w, const char* chemin);
int ajoutememoire(ecrivain& w, const char* nom, const void* octets, std::size_t taille);
int retiremembres(ecrivain& w, const char* nom);
int valide(ecrivain& w, sheaf_event_fn quand, void* contexte);

#endif
