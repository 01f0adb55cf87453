// sheaf's reading modes, end to end: -t and -x read every archive, damaged or not, exactly as
// unsheaf does; -x writes beneath the folder given, only the members named, and never leaves a
// part of a member under its name; --check names each finding.
#include "groupbuilder.h"
#include "runtool.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

using fichiers = std::map<std::string, std::string>;

class Reading : public scratch_work_test<> {
  protected:
    // sheaf from the work folder, the archive beside it as ../g.grp.
    resultat sheaf(const std::vector<std::string>& arguments, std::uint64_t limite = 0,
                   const std::vector<std::string>& enveloppe = {}, bool binaire = false) {
        lancement comment;
        comment.programme = outil::sheaf;
        comment.binaire = binaire;
        comment.limite = limite;
        comment.enveloppe = enveloppe;
        return lanceavec(travail, arguments, comment);
    }

    void archive(const std::string& octets) { ecrirefichier(base / "g.grp", octets); }
};

std::string absent(const std::string& nom) {
    return "Membre absent de l'archive : " + nom + " !!!\n";
}

std::string garde(const std::string& nom) {
    return "Le fichier " + nom + " existe deja, il est garde !!!\n";
}

const std::string troisoctets = groupfile({{"a", "1"}, {"bb", "22"}, {"ccc", "333"}});

TEST_F(Reading, ListsNamesAndWithVerboseSizesAndOffsets) {
    archive(troisoctets);
    const resultat r = sheaf({"-t", "../g.grp"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.erreurs, "");
    EXPECT_EQ(r.sortie, "a\nbb\nccc\n");
    const resultat v = sheaf({"--list", "--verbose", "../g.grp", "ccc", "a"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.sortie, "         1  0000005A  a\n"
                        "         3  0000005D  ccc\n");
    EXPECT_TRUE(contenu(travail).empty());
}

TEST_F(Reading, ExtractsBeneathTheFolderGivenOnlyTheMembersNamed) {
    archive(troisoctets);
    fs::create_directory(travail / "dest");
    const resultat r = sheaf({"-xv", "-C", "dest", "../g.grp", "ccc", "nope", "a"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.sortie, "a\nccc\n");
    EXPECT_EQ(r.erreurs, absent("nope"));
    EXPECT_EQ(contenu(travail), (fichiers{{"dest/a", "1"}, {"dest/ccc", "333"}}));

    const resultat tous = sheaf({"--extract", "--directory=dest", "../g.grp"});
    EXPECT_EQ(tous.status, 0);
    EXPECT_EQ(tous.sortie, "");
    EXPECT_EQ(contenu(travail),
              (fichiers{{"dest/a", "1"}, {"dest/bb", "22"}, {"dest/ccc", "333"}}));
}

TEST_F(Reading, TheFolderMustExistAndBeAFolder) {
    archive(troisoctets);
    ecrirefichier(travail / "fichier", "f");
    for (const std::string dossier : {"absent", "fichier"}) {
        const resultat r = sheaf({"-x", "-C", dossier, "../g.grp"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.erreurs,
                  "Le dossier " + dossier + " n'existe pas ou n'est pas un dossier !!!\n");
        EXPECT_EQ(contenu(travail), (fichiers{{"fichier", "f"}}));
    }
}

TEST_F(Reading, KeepOldFilesLeavesThemAndReportsEach) {
    archive(troisoctets);
    ecrirefichier(travail / "bb", "old");
    const resultat r = sheaf({"-x", "-k", "../g.grp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.erreurs, garde("bb"));
    EXPECT_EQ(contenu(travail), (fichiers{{"a", "1"}, {"bb", "old"}, {"ccc", "333"}}));
}

TEST_F(Reading, ToStandardOutputTheBytesAloneAndNothingCreated) {
    // Random bytes hold CR LF pairs and lone LFs: none may change.
    const std::string gros = aleatoire(3 << 20, 7) + "\r\n\n";
    archive(groupfile({{"a", "1"}, {"gros", gros}, {"ccc", "333"}}));
    const resultat r = sheaf({"-xO", "../g.grp"}, 0, {}, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.erreurs, "");
    EXPECT_TRUE(r.sortie == "1" + gros + "333");
    const resultat choisis = sheaf({"-x", "--to-stdout", "../g.grp", "ccc", "a"}, 0, {}, true);
    EXPECT_EQ(choisis.sortie, "1333");
    EXPECT_TRUE(contenu(travail).empty());
}

#ifndef _WIN32
// Links on the way to the folder given are the user's own, and followed.
TEST_F(Reading, TheFolderMayBeReachedThroughALink) {
    archive(troisoctets);
    fs::create_directory(base / "ailleurs");
    fs::create_directory_symlink(base / "ailleurs", travail / "lien");
    const resultat r = sheaf({"-x", "-C", "lien", "../g.grp", "bb"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(contenu(base / "ailleurs"), (fichiers{{"bb", "22"}}));
}

// Into a pipe, where the kernel copies with sendfile rather than copy_file_range.
TEST_F(Reading, ToStandardOutputThroughAPipe) {
    const std::string gros = aleatoire(3 << 20, 8);
    archive(groupfile({{"gros", gros}, {"b", "b"}}));
    const resultat r = sheaf({"-xO", "../g.grp"}, 0, {"sh", "-c", "\"$0\" \"$@\" | cat"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.sortie == gros + "b");
}

// A replaced file is a new file: hard links to the old one keep its bytes, and the new one has
// the mode a new file gets.
TEST_F(Reading, HardLinksToAReplacedFileKeepTheOldBytes) {
    archive(troisoctets);
    ecrirefichier(travail / "a", "old a");
    fs::create_hard_link(travail / "a", travail / "lien");
    chmod((travail / "a").c_str(), 0600);
    const mode_t masque = umask(022);
    const resultat r = sheaf({"-x", "../g.grp", "a"});
    umask(masque);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(contenu(travail), (fichiers{{"a", "1"}, {"lien", "old a"}}));
    struct stat etat {};
    ASSERT_EQ(stat((travail / "a").c_str(), &etat), 0);
    EXPECT_EQ(etat.st_mode & 07777, 0644u);
    EXPECT_EQ(etat.st_nlink, 1u);
}

// A write that fails part way: the old file stays as it was and no temporary file remains.
TEST_F(Reading, AWriteFailingPartWayLeavesTheOldFile) {
    const std::string gros = aleatoire(1 << 20, 9);
    archive(groupfile({{"petit", "p"}, {"gros", gros}}));
    ecrirefichier(travail / "gros", "old");
    const resultat r = sheaf({"-x", "../g.grp"}, 64 * 1024);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.erreurs, "Erreur d'ecriture du fichier gros !!!\n");
    EXPECT_EQ(contenu(travail), (fichiers{{"gros", "old"}, {"petit", "p"}}));
}

// The refusals of unsheaf hold beneath the folder given: never the archive itself, never a
// folder or what a link points to, no link on the way; the other members are written.
TEST_F(Reading, ExtractRefusalsLeaveEverythingElseAsItWas) {
    ecrirefichier(base / "dehors", "outside");
    fs::create_directories(travail / "dest" / "dossier");
    fs::create_symlink(base / "dehors", travail / "dest" / "lien");
    fs::create_directory_symlink("dossier", travail / "dest" / "via");
    const std::string octets = groupfile({{"g.grp", "new"},
                                          {"dossier", "d"},
                                          {"lien", "L"},
                                          {"via/f", "v"},
                                          {"../up", "u"},
                                          {"ok", "ok"}});
    ecrirefichier(travail / "dest" / "g.grp", octets);
    const resultat r = sheaf({"-x", "-C", "dest", "dest/g.grp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.erreurs, "Erreur d'ecriture du fichier g.grp !!!\n"
                         "Erreur d'ecriture du fichier dossier !!!\n"
                         "Erreur d'ecriture du fichier via/f !!!\n"
                         "Erreur d'ecriture du fichier ../up !!!\n");
    EXPECT_EQ(contenu(travail),
              (fichiers{{"dest/g.grp", octets}, {"dest/lien", "L"}, {"dest/ok", "ok"}}));
    EXPECT_EQ(lirefichier(base / "dehors"), "outside");
    EXPECT_TRUE(fs::is_directory(travail / "dest" / "dossier"));
    EXPECT_TRUE(fs::is_empty(travail / "dest" / "dossier"));
}

bool stracepresent() {
    return std::system("strace -V >/dev/null 2>&1") == 0;
}

// An archive that another program cuts once the tool has read its directory: every read of a
// member's data from then on finds the end of the file (strace makes each read past the first
// answer 0, as a cut file does). Each member is a failure, not a short file: nothing of it is
// left, and the status says so.
TEST_F(Reading, AnArchiveCutOnceOpenedLeavesNoShortFile) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the leak checker cannot run under strace, and fails every run";
#endif
    if (!stracepresent()) {
        GTEST_SKIP() << "strace is not installed";
    }
    // A small member, read through a block, and a large one, copied inside the kernel.
    archive(groupfile({{"a", "abc"}, {"big", aleatoire(200000, 12)}}));
    const std::vector<std::string> coupe{"strace", "-f",
                                         "-o",     "/dev/null",
                                         "-P",     (base / "g.grp").string(),
                                         "-e",     "trace=pread64,copy_file_range,sendfile",
                                         "-e",     "inject=pread64:retval=0:when=2+",
                                         "-e",     "inject=copy_file_range:retval=0",
                                         "-e",     "inject=sendfile:retval=0"};
    const std::string echecs =
        "Erreur d'ecriture du fichier a !!!\nErreur d'ecriture du fichier big !!!\n";
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-x", "../g.grp"}, {"-xO", "../g.grp"}}) {
        fs::remove_all(travail);
        fs::create_directory(travail);
        const resultat r = sheaf(arguments, 0, coupe, true);
        EXPECT_EQ(r.status, 1) << arguments[0];
        EXPECT_EQ(r.sortie, "") << arguments[0];
        EXPECT_EQ(r.erreurs, echecs) << arguments[0];
        EXPECT_TRUE(contenu(travail).empty()) << arguments[0];
    }
}

// A kill at each system call in turn, of each kind that the extraction makes: every member's
// file is as it was or whole, and at most one temporary file, the member's in progress, is left.
TEST_F(Reading, AKillAtAnyCallLeavesEachFileOldOrWhole) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the leak checker cannot run under strace, and fails every run";
#endif
    if (!stracepresent()) {
        GTEST_SKIP() << "strace is not installed";
    }
    const std::vector<membre> membres{
        {"a", aleatoire(200000, 10)}, {"neuf", "new"}, {"vide", ""}, {"c", aleatoire(5000, 11)}};
    archive(groupfile(membres));
    const fichiers anciens{{"a", "old a"}, {"vide", "old vide"}, {"c", "old c"}, {"autre", "x"}};
    const std::vector<std::string> appels{"openat",  "newfstatat",      "linkat",   "renameat",
                                          "close",   "copy_file_range", "unlinkat", "write",
                                          "pread64", "renameat2"};
    int tues = 0;
    for (const std::string& appel : appels) {
        for (int n = 1;; ++n) {
            fs::remove_all(travail);
            fs::create_directory(travail);
            for (const auto& [nom, octets] : anciens) {
                ecrirefichier(travail / nom, octets);
            }
            const resultat r =
                sheaf({"-x", "../g.grp"}, 0,
                      {"strace", "-f", "-o", "/dev/null", "-e", "trace=" + appel, "-e",
                       "inject=" + appel + ":signal=KILL:when=" + std::to_string(n)});
            const fichiers apres = contenu(travail);
            int temporaires = 0;
            for (const auto& [nom, octets] : apres) {
                const auto ancien = anciens.find(nom);
                bool entier = false;
                for (const membre& m : membres) {
                    entier = entier || (m.nom == nom && m.donnees == octets);
                }
                if (nom[0] == '.') {
                    ++temporaires;
                } else {
                    EXPECT_TRUE(entier || (ancien != anciens.end() && ancien->second == octets))
                        << nom << " after a kill at " << appel << " " << n;
                }
            }
            EXPECT_LE(temporaires, 1) << appel << " " << n;
            if (r.status == 0) {
                EXPECT_EQ(apres.size(), 5u);
                break;
            }
            ++tues;
            ASSERT_LT(n, 200) << appel;
        }
    }
    EXPECT_GT(tues, 10);
}
#endif

// Damaged archives: every one lists with the members and sizes that unsheaf shows, and
// extracts into the same files.
struct casaccord {
    const char* nom;
    std::string archive;
};

void PrintTo(const casaccord& c, std::ostream* os) {
    *os << c.nom;
}

class Agreement : public Reading, public ::testing::WithParamInterface<casaccord> {};

// unsheaf's listing lines, rebuilt from sheaf -tv's.
std::string commeunsheaf(const std::string& liste) {
    std::string lignes;
    std::size_t debut = 0;
    while (debut < liste.size()) {
        const std::size_t fin = liste.find('\n', debut);
        const std::string ligne = liste.substr(debut, fin - debut);
        debut = fin + 1;
        const auto taille = static_cast<std::uint32_t>(std::stoul(ligne.substr(0, 10)));
        const auto posi = static_cast<std::uint32_t>(std::stoul(ligne.substr(12, 8), nullptr, 16));
        lignes += "Fichier: " + ligne.substr(22) + " \t Position: " + hex(posi) +
                  " Taille: " + std::to_string(taille) + " \n";
    }
    return banniere + lignes;
}

TEST_P(Agreement, ListAndExtractReadAsUnsheafDoes) {
    archive(GetParam().archive);
    const resultat liste = sheaf({"-tv", "../g.grp"});
    const resultat reference = lance(travail, {"../g.grp", "/L"});

    const resultat extraction = sheaf({"-x", "../g.grp"});
    const fichiers parsheaf = contenu(travail);
    fs::remove_all(travail);
    fs::create_directory(travail);
    const resultat parunsheaf = lance(travail, {"../g.grp"});
    EXPECT_TRUE(parsheaf == contenu(travail));
    // Whole means no report of a member not written or cut short.
    const bool whole = parunsheaf.status == 0 && parunsheaf.sortie.find("!!!") == std::string::npos;
    EXPECT_EQ(extraction.status, whole ? 0 : 1);

    // The same members listed; an archive whose members run past its end is not healthy.
    bool coupe = false;
    for (std::size_t debut = 0; debut < liste.sortie.size();) {
        const std::size_t fin = liste.sortie.find('\n', debut);
        const std::string ligne = liste.sortie.substr(debut, fin - debut);
        debut = fin + 1;
        const std::uint64_t taille = std::stoull(ligne.substr(0, 10));
        const std::uint64_t posi = std::stoull(ligne.substr(12, 8), nullptr, 16);
        coupe = coupe || posi + taille > GetParam().archive.size();
    }
    EXPECT_EQ(liste.status, reference.status == 0 && !coupe ? 0 : 1);
    if (reference.status == 0) {
        EXPECT_EQ(commeunsheaf(liste.sortie),
                  reference.sortie.substr(0, reference.sortie.rfind("\nTotal:")));
    } else {
        EXPECT_EQ(liste.sortie, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Damaged, Agreement,
    ::testing::Values(
        casaccord{"WellFormed", troisoctets},
        casaccord{"SentinelMidDirectory", le16(4) + entree("P", 90) + entree(sentinelle, 92) +
                                              entree("Q", 92) + entree("R", 95) + "ppqqqrr"},
        casaccord{"DataPastTheEnd",
                  le16(2) + entree("court", 46) + entree(sentinelle, 146) + "0123456789"},
        casaccord{"WrappedSize",
                  le16(3) + entree("A", 70) + entree("B", 68) + entree(sentinelle, 70) + "bb"},
        casaccord{"NoSentinel", le16(2) + entree("a", 46) + entree("b", 48) + "aabbb"},
        casaccord{"TwoOfOneName", groupfile({{"x", "first"}, {"x", "second"}})},
        casaccord{"LongNameOverTheOffset",
                  le16(2) + lettres(20) + '\0' + "x" + entree(sentinelle, 0x5251504F + 7)},
        casaccord{"LeadingWhitespace",
                  le16(3) + entree("a", 10) + "\r\n\t " + entree("b", 20) + entree(sentinelle, 26)},
        casaccord{"NameStartingWithNul", le16(2) + std::string("\0z", 2) + std::string(14, '\0') +
                                             le32(0x30) + std::string(4, '\0') +
                                             entree(sentinelle, 0x38)},
        casaccord{"RefusedNames", groupfile({{"/abs", "1"}, {"../up", "2"}, {"ok", "5"}})},
        casaccord{"NameInAFolderThatIsNotThere", groupfile({{"nosub/f", "1"}, {"ok", "2"}})},
        casaccord{"CountZero", std::string(2, '\0')},
        casaccord{"CutInsideTheDirectory", le16(2) + entree("a", 46)},
        casaccord{"CutInsideTheCount", std::string(1, '\1')}),
    [](const auto& info) { return std::string(info.param.nom); });

// The check: each finding on one line, and the status.
struct cascontrole {
    const char* nom;
    std::string archive;
    std::string sortie; // without -v, then with it
    std::string bavard;
    int status;
};

void PrintTo(const cascontrole& c, std::ostream* os) {
    *os << c.nom;
}

class Check : public Reading, public ::testing::WithParamInterface<cascontrole> {};

TEST_P(Check, PrintsEachFindingAndTheStatus) {
    const cascontrole& c = GetParam();
    archive(c.archive);
    const resultat r = sheaf({"--check", "../g.grp"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.erreurs, "");
    EXPECT_EQ(r.sortie, c.sortie);
    const resultat v = sheaf({"--check", "-v", "../g.grp"});
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.sortie, c.bavard);
    EXPECT_TRUE(contenu(travail).empty());
}

const std::string propre = "../g.grp : aucune erreur, 3 fichiers, 6 octets\n";

std::string erreurs(unsigned n, unsigned remarques = 0) {
    return "../g.grp : " + std::to_string(n) + (n > 1 ? " erreurs, " : " erreur, ") +
           std::to_string(remarques) + (remarques > 1 ? " remarques\n" : " remarque\n");
}

// A well-formed archive of one member "a" of one byte, with one change at byte `octet`.
std::string unmembre(std::size_t octet = 0, char valeur = 0) {
    std::string octets = groupfile({{"a", "1"}});
    if (octet > 0) {
        octets[octet] = valeur;
    }
    return octets;
}

INSTANTIATE_TEST_SUITE_P(
    Findings, Check,
    ::testing::Values(
        cascontrole{"Clean", troisoctets, propre, propre, 0},
        cascontrole{"CutInsideTheCount", std::string(1, '\1'),
                    "Erreur a l'octet 1 : le fichier finit dans son compte d'entrees\n"
                    "../g.grp : 1 erreur\n",
                    "Erreur a l'octet 1 : le fichier finit dans son compte d'entrees\n"
                    "../g.grp : 1 erreur\n",
                    1},
        cascontrole{"CutInsideTheDirectory", le16(3) + entree("a", 68),
                    "Erreur, entree 2 a l'octet 24 : le fichier finit dans le repertoire, qui "
                    "compte 3 entrees\n../g.grp : 1 erreur\n",
                    "Erreur, entree 2 a l'octet 24 : le fichier finit dans le repertoire, qui "
                    "compte 3 entrees\n../g.grp : 1 erreur\n",
                    1},
        cascontrole{"CountZero", std::string(2, '\0'),
                    "Erreur a l'octet 0 : le compte d'entrees est 0\n" + erreurs(1),
                    "Erreur a l'octet 0 : le compte d'entrees est 0\n" + erreurs(1), 1},
        cascontrole{"NoSentinel", le16(1) + entree("a", 24) + "1",
                    "Erreur a l'octet 24 : aucune sentinelle\n" + erreurs(1),
                    "Erreur a l'octet 24 : aucune sentinelle\n" + erreurs(1), 1},
        cascontrole{"SentinelBeforeTheLast",
                    le16(3) + entree("a", 68) + entree(sentinelle, 69) + entree("b", 69) + "1b",
                    "Erreur, entree 2 \"!SENTINEL!\" a l'octet 24 : sentinelle avant la derniere "
                    "entree\n" +
                        erreurs(1),
                    "Erreur, entree 2 \"!SENTINEL!\" a l'octet 24 : sentinelle avant la derniere "
                    "entree\n" +
                        erreurs(1),
                    1},
        cascontrole{"TwoSentinels",
                    le16(3) + entree("a", 68) + entree(sentinelle, 69) + entree(sentinelle, 69) +
                        "1",
                    "Erreur, entree 2 \"!SENTINEL!\" a l'octet 24 : sentinelle avant la derniere "
                    "entree\nErreur a l'octet 0 : 2 sentinelles\n" +
                        erreurs(2),
                    "Erreur, entree 2 \"!SENTINEL!\" a l'octet 24 : sentinelle avant la derniere "
                    "entree\nErreur a l'octet 0 : 2 sentinelles\n" +
                        erreurs(2),
                    1},
        cascontrole{"WhitespaceBeforeAName",
                    le16(2) + "  " + entree("a", 48) + entree(sentinelle, 49) + "1",
                    "Erreur, entree 1 \"a\" a l'octet 2 : entree decalee de 2 octets "
                    "d'espacement avant son nom\n" +
                        erreurs(1),
                    "Erreur, entree 1 \"a\" a l'octet 2 : entree decalee de 2 octets "
                    "d'espacement avant son nom\n" +
                        erreurs(1),
                    1},
        cascontrole{
            "EmptyName",
            le16(2) + std::string("\0z", 2) + std::string(14, '\0') + le32(48) +
                std::string(4, '\0') + entree(sentinelle, 49) + "1",
            "Erreur, entree 1 \"\" a l'octet 2 : nom vide : l'entree est decalee\n" + erreurs(1),
            "Erreur, entree 1 \"\" a l'octet 2 : nom vide : l'entree est decalee\n" + erreurs(1),
            1},
        cascontrole{"NameOverTwelveBytes",
                    le16(2) + entree("ABCDEFGHIJKLM", 46) + entree(sentinelle, 47) + "1",
                    "Erreur, entree 1 \"ABCDEFGHIJKLM\" a l'octet 2 : nom de 13 octets, 12 au "
                    "plus : il deborde sur la position\n" +
                        erreurs(1),
                    "Erreur, entree 1 \"ABCDEFGHIJKLM\" a l'octet 2 : nom de 13 octets, 12 au "
                    "plus : il deborde sur la position\n" +
                        erreurs(1),
                    1},
        cascontrole{"RefusedNames",
                    groupfile({{"../up", "1"}, {"CON", "2"}, {"a\\b", "3"}, {"d/f", "4"}}),
                    "Erreur, entree 1 \"../up\" a l'octet 2 : nom refuse a l'extraction sous "
                    "Linux ou Windows\n"
                    "Erreur, entree 2 \"CON\" a l'octet 24 : nom refuse a l'extraction sous "
                    "Linux ou Windows\n"
                    "Erreur, entree 3 \"a\\b\" a l'octet 46 : nom refuse a l'extraction sous "
                    "Linux ou Windows\n"
                    "Erreur, entree 4 \"d/f\" a l'octet 68 : nom refuse a l'extraction sous "
                    "Linux ou Windows\n" +
                        erreurs(4),
                    "Erreur, entree 1 \"../up\" a l'octet 2 : nom refuse a l'extraction sous "
                    "Linux ou Windows\n"
                    "Erreur, entree 2 \"CON\" a l'octet 24 : nom refuse a l'extraction sous "
                    "Linux ou Windows\n"
                    "Erreur, entree 3 \"a\\b\" a l'octet 46 : nom refuse a l'extraction sous "
                    "Linux ou Windows\n"
                    "Erreur, entree 4 \"d/f\" a l'octet 68 : nom refuse a l'extraction sous "
                    "Linux ou Windows\n" +
                        erreurs(4),
                    1},
        cascontrole{"TwoOfOneName", groupfile({{"x", "1"}, {"x", "2"}}),
                    "Erreur, entree 2 \"x\" a l'octet 24 : meme nom que l'entree 1\n" + erreurs(1),
                    "Erreur, entree 2 \"x\" a l'octet 24 : meme nom que l'entree 1\n" + erreurs(1),
                    1},
        cascontrole{"NamesEqualButForCase", groupfile({{"a.txt", "1"}, {"A.TXT", "2"}}),
                    "Erreur, entree 2 \"A.TXT\" a l'octet 24 : deux membres d'un meme nom sous "
                    "Windows (avec l'entree 1)\n" +
                        erreurs(1),
                    "Erreur, entree 2 \"A.TXT\" a l'octet 24 : deux membres d'un meme nom sous "
                    "Windows (avec l'entree 1)\n" +
                        erreurs(1),
                    1},
        // As Windows folds them in code page 1252: é É, ÿz ŸZ, š Š; ÷ × and ß are no letters'
        // cases.
        cascontrole{"NamesEqualButForCaseBeyondAscii",
                    groupfile({{"\xE9.txt", "1"},
                               {"\xC9.TXT", "2"},
                               {"\xFFz", "3"},
                               {"\x9FZ", "4"},
                               {"\x9A", "5"},
                               {"\x8A", "6"},
                               {"\xF7", "7"},
                               {"\xD7", "8"},
                               {"\xDF", "9"}}),
                    "Erreur, entree 2 \"\xC9.TXT\" a l'octet 24 : deux membres d'un meme nom "
                    "sous Windows (avec l'entree 1)\n"
                    "Erreur, entree 4 \"\x9FZ\" a l'octet 68 : deux membres d'un meme nom sous "
                    "Windows (avec l'entree 3)\n"
                    "Erreur, entree 6 \"\x8A\" a l'octet 112 : deux membres d'un meme nom sous "
                    "Windows (avec l'entree 5)\n" +
                        erreurs(3),
                    "Erreur, entree 2 \"\xC9.TXT\" a l'octet 24 : deux membres d'un meme nom "
                    "sous Windows (avec l'entree 1)\n"
                    "Erreur, entree 4 \"\x9FZ\" a l'octet 68 : deux membres d'un meme nom sous "
                    "Windows (avec l'entree 3)\n"
                    "Erreur, entree 6 \"\x8A\" a l'octet 112 : deux membres d'un meme nom sous "
                    "Windows (avec l'entree 5)\n" +
                        erreurs(3),
                    1},
        cascontrole{"WrappedSize",
                    le16(3) + entree("A", 70) + entree("B", 68) + entree(sentinelle, 70) + "bb",
                    "Erreur, entree 2 \"B\" a l'octet 38 : position 68 avant celle de l'entree "
                    "precedente (70) : taille repliee\n" +
                        erreurs(1, 1),
                    "Erreur, entree 2 \"B\" a l'octet 38 : position 68 avant celle de l'entree "
                    "precedente (70) : taille repliee\n"
                    "Remarque a l'octet 68 : 2 octets entre le repertoire et les donnees du "
                    "premier membre\n" +
                        erreurs(1, 1),
                    1},
        cascontrole{"DataInsideTheDirectory", le16(2) + entree("a", 10) + entree(sentinelle, 20),
                    "Erreur, entree 1 \"a\" a l'octet 16 : donnees a l'octet 10, dans le compte "
                    "ou le repertoire (jusqu'a l'octet 46)\n" +
                        erreurs(1, 1),
                    "Erreur, entree 1 \"a\" a l'octet 16 : donnees a l'octet 10, dans le compte "
                    "ou le repertoire (jusqu'a l'octet 46)\n"
                    "Remarque a l'octet 20 : 26 octets apres la position de la sentinelle\n" +
                        erreurs(1, 1),
                    1},
        cascontrole{"DataPastTheEnd",
                    le16(2) + entree("court", 46) + entree(sentinelle, 146) + "0123456789",
                    "Erreur, entree 1 \"court\" a l'octet 16 : donnees de l'octet 46 a l'octet "
                    "146 : finit apres la fin du fichier (56 octets)\n"
                    "Erreur, entree 2 \"!SENTINEL!\" a l'octet 38 : position de la sentinelle 146 "
                    "apres la fin du fichier (56 octets)\n" +
                        erreurs(2),
                    "Erreur, entree 1 \"court\" a l'octet 16 : donnees de l'octet 46 a l'octet "
                    "146 : finit apres la fin du fichier (56 octets)\n"
                    "Erreur, entree 2 \"!SENTINEL!\" a l'octet 38 : position de la sentinelle 146 "
                    "apres la fin du fichier (56 octets)\n" +
                        erreurs(2),
                    1},
        // Remarks: shown with -v only, and the status stays 0.
        cascontrole{"GapAndTrailingBytes",
                    le16(2) + entree("a", 50) + entree(sentinelle, 51) + "gap!1" + "tail",
                    "../g.grp : aucune erreur, 1 fichiers, 1 octets, 2 remarques (montree(s) avec "
                    "-v)\n",
                    "Remarque a l'octet 46 : 4 octets entre le repertoire et les donnees du "
                    "premier membre\n"
                    "Remarque a l'octet 51 : 4 octets apres la position de la sentinelle\n"
                    "../g.grp : aucune erreur, 1 fichiers, 1 octets, 2 remarques\n",
                    0},
        cascontrole{"WhitespaceTerminatorAndFiller",
                    le16(2) + entree("a", 46, ' ') + entree(sentinelle, 47) + "1",
                    "../g.grp : aucune erreur, 1 fichiers, 1 octets, 2 remarques (montree(s) avec "
                    "-v)\n",
                    "Remarque, entree 1 \"a\" a l'octet 3 : nom termine par un espacement (0x20)\n"
                    "Remarque, entree 1 \"a\" a l'octet 4 : remplissage non nul apres le nom\n"
                    "../g.grp : aucune erreur, 1 fichiers, 1 octets, 2 remarques\n",
                    0},
        cascontrole{"IgnoredBytes", unmembre(2 + 13, 'i'),
                    "../g.grp : aucune erreur, 1 fichiers, 1 octets, 1 remarque (montree(s) avec "
                    "-v)\n",
                    "Remarque, entree 1 \"a\" a l'octet 15 : octet ignore non nul (0x69)\n"
                    "../g.grp : aucune erreur, 1 fichiers, 1 octets, 1 remarque\n",
                    0},
        cascontrole{"IgnoredBytesAfterTheOffset", unmembre(2 + 21, 'j'),
                    "../g.grp : aucune erreur, 1 fichiers, 1 octets, 1 remarque (montree(s) avec "
                    "-v)\n",
                    "Remarque, entree 1 \"a\" a l'octet 23 : octet ignore non nul (0x6A)\n"
                    "../g.grp : aucune erreur, 1 fichiers, 1 octets, 1 remarque\n",
                    0}),
    [](const auto& info) { return std::string(info.param.nom); });

TEST_F(Reading, TheExampleArchiveChecksClean) {
    const resultat r =
        sheaf({"--check", (fs::path(SHEAF_SOURCE_DIR) / "examples" / "exemple.grp").string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.sortie.find(": aucune erreur, 4 fichiers, 102 octets\n"), std::string::npos);
}

// Every mode but create reads the archive whole first: a file that ends inside its directory
// lists and writes nothing.
TEST_F(Reading, AnArchiveCutInItsDirectoryIsRefusedInEveryMode) {
    archive(le16(3) + entree("a", 68) + entree("b", 69));
    for (const std::string mode : {"-t", "-x", "-xO"}) {
        const resultat r = sheaf({mode, "../g.grp"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.sortie, "");
        EXPECT_EQ(r.erreurs, "Le fichier ../g.grp finit dans son repertoire : archive illisible "
                             "!!!\n");
    }
    EXPECT_TRUE(contenu(travail).empty());
}

// A file that is something else is refused by every mode that reads it, with the rule it
// breaks, and nothing is written or changed.
TEST_F(Reading, AFileThatIsNotAGroupFileIsRefusedInEveryMode) {
    const std::string octets = lettresauhasard();
    archive(octets);
    ecrirefichier(base / "f", "1");
    const std::string ordre = "aucune sentinelle dans les 40 entrees, et 19 ont leurs donnees "
                              "dans le compte ou le repertoire, ou avant celles de l'entree "
                              "precedente";
    const std::string apres = "aucune sentinelle dans les 40 entrees, et 40 ont leurs donnees "
                              "apres la fin du fichier (982 octets)";
    const std::string refus =
        "Le fichier ../g.grp n'est pas un fichier group : " + ordre + " !!!\n";
    const std::vector<std::vector<std::string>> modes{{"-t"},
                                                      {"-tv"},
                                                      {"-x"},
                                                      {"-x", "-C", "."},
                                                      {"-xO"},
                                                      {"-x", "--overlap"},
                                                      {"-u", "../g.grp", "../f"},
                                                      {"-d", "../g.grp", "m"}};
    for (std::vector<std::string> mode : modes) {
        if (mode.size() == 1 || mode[1].front() == '-') {
            mode.push_back("../g.grp");
        }
        const resultat r = sheaf(mode);
        EXPECT_EQ(r.status, 1) << mode[0];
        EXPECT_EQ(r.sortie, "") << mode[0];
        EXPECT_EQ(r.erreurs, refus) << mode[0];
    }
    const std::string verification = "Erreur a l'octet 0 : " + ordre +
                                     "\nErreur a l'octet 0 : " + apres +
                                     "\n../g.grp n'est pas un fichier group : 2 erreurs\n";
    for (const std::string bavard : {"", "-v"}) {
        const resultat r =
            sheaf(bavard.empty() ? std::vector<std::string>{"--check", "../g.grp"}
                                 : std::vector<std::string>{"--check", bavard, "../g.grp"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.erreurs, "");
        EXPECT_EQ(r.sortie, verification);
    }
    EXPECT_TRUE(contenu(travail).empty());
    EXPECT_EQ(lirefichier(base / "g.grp"), octets);
}

// A file of zeros: its rule named by the listing and by the check, and unsheaf still reads an
// empty archive there.
TEST_F(Reading, AFileOfZerosIsNotAGroupFile) {
    archive(std::string(1000, '\0'));
    const std::string regle = "le compte d'entrees est 0, et 998 octets le suivent";
    const resultat liste = sheaf({"-t", "../g.grp"});
    EXPECT_EQ(liste.status, 1);
    EXPECT_EQ(liste.sortie, "");
    EXPECT_EQ(liste.erreurs,
              "Le fichier ../g.grp n'est pas un fichier group : " + regle + " !!!\n");
    const resultat verification = sheaf({"--check", "../g.grp"});
    EXPECT_EQ(verification.status, 1);
    EXPECT_EQ(verification.sortie, "Erreur a l'octet 0 : " + regle +
                                       "\n../g.grp n'est pas un fichier group : 1 erreur\n");
    const resultat r = lance(travail, {"../g.grp"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.sortie.find("\nTotal:0 fichiers \t0 octets \n"), std::string::npos);
    EXPECT_TRUE(contenu(travail).empty());
}

// unsheaf reads the same file as it always has: the lines stored are what it printed before
// sheaf learnt to refuse such files.
TEST_F(Reading, UnsheafReadsAFileThatIsNotAGroupFileAsItAlwaysHas) {
    archive(lettresauhasard());
    const fs::path attendus = fs::path(SHEAF_SOURCE_DIR) / "tests" / "notgroup";
    const resultat liste = lance(travail, {"../g.grp", "/L"});
    EXPECT_EQ(liste.status, 0);
    EXPECT_EQ(liste.sortie, lirefichier(attendus / "unsheaf-list.txt"));
    EXPECT_TRUE(contenu(travail).empty());
    const resultat r = lance(travail, {"../g.grp"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.sortie, lirefichier(attendus / "unsheaf-extract.txt"));
    // Every member it starts is there, and empty: the file holds none of their bytes.
    fichiers ecrits;
    const std::string debut = "Extraction fichier ";
    for (std::size_t p = r.sortie.find(debut); p != std::string::npos;
         p = r.sortie.find(debut, p + 1)) {
        const std::size_t nom = p + debut.size();
        ecrits[r.sortie.substr(nom, r.sortie.find('\t', nom) - nom)] = "";
    }
    EXPECT_EQ(ecrits.size(), 21u);
    EXPECT_EQ(contenu(travail), ecrits);
}

// Members whose bytes overlap: a and b both at the start of the data, w1's wrapped size
// between them. Written whole, each would copy those bytes once more; a directory of 65,534
// entries so made writes 32,767 times the file.
const std::string chevauchement = [] {
    const std::uint32_t debut = 2 + 22 * 5;
    return le16(5) + entree("a", debut) + entree("w1", debut + 8) + entree("b", debut) +
           entree("w2", debut + 8) + entree(sentinelle, debut + 8) + "12345678";
}();

std::string chevauche(const std::string& nom) {
    return "Les donnees du membre " + nom +
           " chevauchent celles d'un autre membre : il n'est pas extrait (--overlap pour "
           "l'extraire) !!!\n";
}

TEST_F(Reading, MembersWhoseBytesOverlapAreRefusedUnlessAskedFor) {
    archive(chevauchement);
    const std::string refusw1 = "Erreur d'ecriture du fichier w1 !!!\n";
    const resultat r = sheaf({"-x", "../g.grp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.sortie, "");
    EXPECT_EQ(r.erreurs, chevauche("a") + refusw1 + chevauche("b"));
    EXPECT_EQ(contenu(travail), (fichiers{{"w2", ""}}));

    const resultat o = sheaf({"-xO", "../g.grp"}, 0, {}, true);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.sortie, "");
    EXPECT_EQ(o.erreurs, chevauche("a") + refusw1 + chevauche("b"));

    // One of them alone overlaps nothing that is written.
    fs::remove(travail / "w2");
    const resultat seul = sheaf({"-x", "../g.grp", "b"});
    EXPECT_EQ(seul.status, 0);
    EXPECT_EQ(seul.erreurs, "");
    EXPECT_EQ(contenu(travail), (fichiers{{"b", "12345678"}}));

    fs::remove(travail / "b");
    const resultat tous = sheaf({"-x", "--overlap", "../g.grp"});
    EXPECT_EQ(tous.status, 1);
    EXPECT_EQ(tous.erreurs, refusw1);
    EXPECT_EQ(contenu(travail), (fichiers{{"a", "12345678"}, {"b", "12345678"}, {"w2", ""}}));

    const resultat liste = sheaf({"-t", "--overlap", "../g.grp"});
    EXPECT_EQ(liste.status, 1);
    EXPECT_EQ(liste.erreurs,
              std::string("L'option --overlap ne va pas avec ce mode !!!\n") + syntaxesheaf);
}

} // namespace
