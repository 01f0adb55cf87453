// sheaf -u and -d, end to end: the changed archive is byte for byte the archive that packing
// the expected files afresh writes, and a refusal, a failed write or a kill leaves the old
// archive as it was.
#include "groupbuilder.h"
#include "runtool.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace {

using fichiers = std::map<std::string, std::string>;

std::string ligne(const std::string& verbe, const std::string& nom, std::uint32_t posi,
                  std::uint32_t taille) {
    return verbe + " fichier " + nom + "\tPosition: " + hex(posi) +
           "\tTaille: " + std::to_string(taille) + " octets\n";
}

const std::vector<membre> abc{{"a", "111"}, {"b", "22"}, {"c", "3"}};

class Change : public scratch_work_test<> {
  protected:
    Change() {
        fs::create_directories(travail / "new");
        ecrirefichier(travail / "x.grp", groupfile(abc));
        ecrirefichier(travail / "new" / "b", "NEWB");
        ecrirefichier(travail / "new" / "d", "dd");
    }
    resultat sheaf(const std::vector<std::string>& arguments, std::uint64_t limite = 0,
                   const std::vector<std::string>& enveloppe = {}) {
        lancement comment;
        comment.programme = outil::sheaf;
        comment.limite = limite;
        comment.enveloppe = enveloppe;
        return lanceavec(travail, arguments, comment);
    }
};

TEST_F(Change, UpdateReplacesInPlaceAndAddsAtTheEndInTheOrderGiven) {
    const resultat r = sheaf({"-u", "x.grp", "new/d", "new/b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.erreurs, "");
    const std::vector<membre> attendus{{"a", "111"}, {"b", "NEWB"}, {"c", "3"}, {"d", "dd"}};
    EXPECT_EQ(r.sortie, ligne("Remplacement", "b", 2 + 22 * 5 + 3, 4) +
                            ligne("Ajout", "d", 2 + 22 * 5 + 8, 2) + total(4, 10));
    EXPECT_EQ(lirefichier(travail / "x.grp"), groupfile(attendus));
}

TEST_F(Change, UpdateReplacesTheMemberOfTheSameNameButForCase) {
    fs::create_directories(travail / "upper");
    ecrirefichier(travail / "upper" / "B", "BIG");
    const resultat r = sheaf({"-u", "x.grp", "upper/B"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.erreurs, "");
    EXPECT_EQ(r.sortie, ligne("Remplacement", "B", 2 + 22 * 4 + 3, 3) + total(3, 7));
    EXPECT_EQ(lirefichier(travail / "x.grp"), groupfile({{"a", "111"}, {"B", "BIG"}, {"c", "3"}}));
}

#ifndef _WIN32
// Beyond ASCII too, as Windows folds names in code page 1252: the member whose name is one
// with the file's for Windows is replaced where it stands, under the file's name; two files of
// one such name are refused; bytes that are no letters' two cases add a member. The names are
// the archive's own bytes, which Linux takes as they are.
TEST_F(Change, UpdateFoldsNamesAsWindowsDoesInCodePage1252) {
    struct cas {
        const char* dedans;
        const char* fichier;
        bool remplace;
    };
    const cas lignes[] = {
        {"caf\xE9.txt", "CAF\xC9.TXT", true}, // café.txt, CAFÉ.TXT
        {"\xC9.TXT", "\xE9.txt", true},       // É.TXT, é.txt
        {"\xFFz", "\x9FZ", true},             // ÿz, ŸZ
        {"\x9A", "\x8A", true},               // š, Š
        {"\x9C", "\x8C", true},               // œ, Œ
        {"\x8E", "\x9E", true},               // Ž, ž
        {"\xF7", "\xD7", false},              // ÷, ×
        {"\xDF", "\xFF", false},              // ß, ÿ
    };
    fs::create_directories(travail / "upper");
    for (const cas& c : lignes) {
        ecrirefichier(travail / "x.grp", groupfile({{"a", "111"}, {c.dedans, "old"}}));
        ecrirefichier(travail / "upper" / c.fichier, "NEW!");
        const resultat r = sheaf({"-u", "x.grp", std::string("upper/") + c.fichier});
        EXPECT_EQ(r.status, 0) << c.fichier;
        EXPECT_EQ(r.erreurs, "") << c.fichier;
        const std::vector<membre> attendus =
            c.remplace ? std::vector<membre>{{"a", "111"}, {c.fichier, "NEW!"}}
                       : std::vector<membre>{{"a", "111"}, {c.dedans, "old"}, {c.fichier, "NEW!"}};
        EXPECT_EQ(r.sortie, ligne(c.remplace ? "Remplacement" : "Ajout", c.fichier,
                                  2 + 22 * (attendus.size() + 1) + 3 + (c.remplace ? 0 : 3), 4) +
                                total(attendus.size(), c.remplace ? 7 : 10))
            << c.fichier;
        EXPECT_EQ(lirefichier(travail / "x.grp"), groupfile(attendus)) << c.fichier;
        fs::remove(travail / "upper" / c.fichier);
    }
    ecrirefichier(travail / "upper" / "caf\xE9.txt", "1");
    ecrirefichier(travail / "upper" / "CAF\xC9.TXT", "2");
    const std::string avant = lirefichier(travail / "x.grp");
    const resultat deux = sheaf({"-u", "x.grp", "upper/caf\xE9.txt", "upper/CAF\xC9.TXT"});
    EXPECT_EQ(deux.status, 1);
    EXPECT_EQ(deux.erreurs, "Nom de membre en double : CAF\xC9.TXT (fichiers upper/caf\xE9.txt et "
                            "upper/CAF\xC9.TXT) !!!\n");
    EXPECT_EQ(lirefichier(travail / "x.grp"), avant);
}
#endif

TEST_F(Change, DeleteKeepsTheOrderOfTheOthers) {
    const resultat r = sheaf({"--delete", "x.grp", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.sortie, ligne("Suppression", "b", 2 + 22 * 4 + 3, 2) + total(2, 4));
    EXPECT_EQ(lirefichier(travail / "x.grp"), groupfile({{"a", "111"}, {"c", "3"}}));
}

// An archive of the sentinel alone: unsheaf reads 0 members and the check passes.
TEST_F(Change, DeletingEveryMemberLeavesTheSentinelAlone) {
    const resultat r = sheaf({"-d", "x.grp", "c", "a", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lirefichier(travail / "x.grp"), groupfile({}));
    EXPECT_EQ(lance(travail, {"x.grp"}).sortie, banniere + total(0, 0));
    EXPECT_EQ(sheaf({"--check", "x.grp"}).status, 0);
}

// Bytes that no member holds are remarks: the archive is changed, into sheaf's own layout.
TEST_F(Change, RemarksDoNotRefuseAndTheirBytesAreDropped) {
    ecrirefichier(travail / "x.grp", le16(3) + entree("a", 72, ' ') + entree("c", 76) +
                                         entree(sentinelle, 77) + "gap!" + "abcd" + "c" +
                                         "trailing");
    const resultat r = sheaf({"-u", "x.grp", "new/d"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lirefichier(travail / "x.grp"), groupfile({{"a", "abcd"}, {"c", "c"}, {"d", "dd"}}));
}

#ifndef _WIN32
// The archive keeps its permission bits; it is a new file, so hard links keep the old one.
TEST_F(Change, TheArchiveKeepsItsModeAndHardLinksTheOldBytes) {
    chmod((travail / "x.grp").c_str(), 0640);
    fs::create_hard_link(travail / "x.grp", travail / "lien.grp");
    const resultat r = sheaf({"-d", "x.grp", "a"});
    EXPECT_EQ(r.status, 0);
    struct stat etat {};
    ASSERT_EQ(stat((travail / "x.grp").c_str(), &etat), 0);
    EXPECT_EQ(etat.st_mode & 07777, 0640u);
    EXPECT_EQ(lirefichier(travail / "lien.grp"), groupfile(abc));
    EXPECT_EQ(lirefichier(travail / "x.grp"), groupfile({{"b", "22"}, {"c", "3"}}));
}

TEST_F(Change, AWriteFailingPartWayLeavesTheOldArchive) {
    ecrirefichier(travail / "new" / "gros", aleatoire(1 << 20, 12));
    const fichiers avant = contenu(travail);
    const resultat r = sheaf({"-u", "x.grp", "new/gros"}, 64 * 1024);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.sortie, "");
    EXPECT_EQ(r.erreurs, "Erreur d'ecriture du fichier x.grp !!!\n");
    EXPECT_TRUE(contenu(travail) == avant);
}

// A kill at each system call in turn: the archive is the old one or the new one, and at most
// one temporary file is left.
TEST_F(Change, AKillAtAnyCallLeavesTheOldOrTheNewArchive) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the leak checker cannot run under strace, and fails every run";
#endif
    if (std::system("strace -V >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "strace is not installed";
    }
    ecrirefichier(travail / "new" / "gros", aleatoire(300000, 13));
    const std::string ancienne = groupfile(abc);
    const std::string nouvelle =
        groupfile({{"a", "111"}, {"b", "NEWB"}, {"c", "3"}, {"gros", aleatoire(300000, 13)}});
    int tues = 0;
    for (const std::string appel : {"openat", "newfstatat", "fstat", "linkat", "rename", "fsync",
                                    "close", "copy_file_range", "write", "unlink"}) {
        for (int n = 1;; ++n) {
            for (const auto& e : fs::directory_iterator(travail)) {
                if (e.path().filename() != "new") {
                    fs::remove(e.path());
                }
            }
            ecrirefichier(travail / "x.grp", ancienne);
            const resultat r =
                sheaf({"-u", "x.grp", "new/b", "new/gros"}, 0,
                      {"strace", "-f", "-o", "/dev/null", "-e", "trace=" + appel, "-e",
                       "inject=" + appel + ":signal=KILL:when=" + std::to_string(n)});
            const std::string archive = lirefichier(travail / "x.grp");
            EXPECT_TRUE(archive == ancienne || archive == nouvelle) << appel << " " << n;
            int autres = 0;
            for (const auto& e : fs::directory_iterator(travail)) {
                const std::string nom = e.path().filename().string();
                autres += nom != "x.grp" && nom != "new";
            }
            EXPECT_LE(autres, 1) << appel << " " << n;
            if (r.status == 0) {
                EXPECT_TRUE(archive == nouvelle);
                EXPECT_EQ(autres, 0);
                break;
            }
            ++tues;
            ASSERT_LT(n, 100) << appel;
        }
    }
    EXPECT_GT(tues, 10);
}
#endif

// Every refusal: status 1, the message, nothing on standard output, the folder as it was.
struct casrefus {
    const char* nom;
    std::string archive; // "" for the archive of a, b and c
    std::vector<std::string> arguments;
    std::string erreurs;
};

void PrintTo(const casrefus& c, std::ostream* os) {
    *os << c.nom;
}

class ChangeRefusals : public Change, public ::testing::WithParamInterface<casrefus> {};

TEST_P(ChangeRefusals, LeaveTheFolderAsItWas) {
    const casrefus& c = GetParam();
    if (!c.archive.empty()) {
        ecrirefichier(travail / "x.grp", c.archive);
    }
    fs::create_directories(travail / "dossier" / "dedans");
    fs::create_hard_link(travail / "x.grp", travail / "lien");
    const fichiers avant = contenu(travail);
    const resultat r = sheaf(c.arguments);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.sortie, "");
    EXPECT_EQ(r.erreurs, c.erreurs);
    EXPECT_TRUE(contenu(travail) == avant);
}

std::string malforme(const std::string& raison) {
    return "L'archive x.grp n'est pas bien formee (" + raison +
           ") : voir sheaf --check x.grp !!!\n";
}

INSTANTIATE_TEST_SUITE_P(
    Change, ChangeRefusals,
    ::testing::Values(
        casrefus{"MissingMember",
                 "",
                 {"-d", "x.grp", "a", "zz"},
                 "Membre absent de l'archive : zz !!!\n"},
        casrefus{"NoArchive",
                 "",
                 {"-u", "absent.grp", "new/d"},
                 "Erreur d'acces au fichier absent.grp : fichier introuvable (-c en cree une) "
                 "!!!\n"},
        casrefus{"DuplicateNames",
                 groupfile({{"x", "1"}, {"x", "2"}}),
                 {"-d", "x.grp", "x"},
                 malforme("entree 2, meme nom que l'entree 1")},
        casrefus{"CutInTheDirectory",
                 le16(3) + entree("a", 68),
                 {"-u", "x.grp", "new/d"},
                 malforme("le fichier finit dans son compte ou son repertoire")},
        casrefus{"NoSentinel",
                 le16(1) + entree("a", 24) + "1",
                 {"-u", "x.grp", "new/d"},
                 malforme("aucune sentinelle")},
        casrefus{"RefusedName",
                 "",
                 {"-u", "x.grp", "new/d", "a b"},
                 "Nom de membre refuse pour le fichier a b : octet nul ou blanc !!!\n"},
        casrefus{"TwoFilesOfOneName",
                 "",
                 {"-u", "x.grp", "new/b", "new/../new/b"},
                 "Nom de membre en double : b (fichiers new/b et new/../new/b) !!!\n"},
        casrefus{"MissingFile",
                 "",
                 {"-u", "x.grp", "new/absent"},
                 "Erreur d'acces au fichier new/absent : fichier introuvable !!!\n"},
        casrefus{"FolderHoldingAFolder",
                 "",
                 {"-u", "x.grp", "dossier"},
                 "Le dossier dossier contient le dossier dedans : une archive ne tient pas de "
                 "dossier !!!\n"},
        casrefus{"TheArchiveItself",
                 "",
                 {"-u", "x.grp", "lien"},
                 "Le fichier lien est l'archive elle-meme !!!\n"},
        casrefus{"DeleteNeedsAMember",
                 "",
                 {"-d", "x.grp"},
                 "Il manque les membres a retirer !!!\n" + std::string(syntaxesheaf)}),
    [](const auto& info) { return std::string(info.param.nom); });

// The count and the end of the data are those of the new archive: 65,533 members and two new
// files are too many, and data ending past 2^32 - 1 is refused from the sizes alone.
TEST_F(Change, TheNewArchiveMustFitTheFormat) {
    std::vector<std::string> noms;
    std::vector<std::uint64_t> tailles;
    for (int i = 0; i < 65533; ++i) {
        noms.push_back(std::to_string(i));
        tailles.push_back(0);
    }
    ecrirefichier(travail / "x.grp", repertoire(noms, tailles));
    const std::string plein = lirefichier(travail / "x.grp");
    resultat r = sheaf({"-u", "x.grp", "new/b", "new/d"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.erreurs, "Trop de fichiers : 65535 pour 65534 au plus !!!\n");
    EXPECT_TRUE(lirefichier(travail / "x.grp") == plein);

    ecrirefichier(travail / "x.grp", groupfile(abc));
    ecrirefichier(travail / "new" / "gros", "");
    fs::resize_file(travail / "new" / "gros", 0xFFFFFFFFu - 2 - 22 * 4 - 5);
    r = sheaf({"-u", "x.grp", "new/gros"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.erreurs, "Archive trop grande : les donnees finiraient apres l'octet "
                         "4294967295 !!!\n");
    EXPECT_EQ(lirefichier(travail / "x.grp"), groupfile(abc));
    fs::remove(travail / "new" / "gros");
}

} // namespace
