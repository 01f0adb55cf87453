// The packer, end to end: the archive it writes is compared byte for byte with one built here
// independently, unpacked again with unsheaf, and every refusal leaves the folder exactly as
// it was (an existing archive untouched, no temporary file left).
#include "groupbuilder.h"
#include "runtool.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <functional>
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

std::string rapport(const std::vector<membre>& membres) {
    return rapportmembres(membres, ajout);
}

const char* const syntaxe = syntaxesheaf;
// The one line of usage under an unknown option.
const char* const syntaxecourte =
    "Syntaxe : sheaf [-c|-u|-d|-t|-x|--check] [option]... archive [nom]... (sheaf --help)\n";

class Sheaf : public scratch_work_test<> {
  protected:
    resultat sheaf(const std::vector<std::string>& arguments, const std::string& entree = "",
                   std::uint64_t limite = 0, std::uint64_t memoire = 0) {
        lancement comment;
        comment.programme = outil::sheaf;
        comment.entree = entree;
        comment.limite = limite;
        comment.memoire = memoire;
        return lanceavec(travail, arguments, comment);
    }

    void ecris(const fichiers& f) {
        for (const auto& [nom, octets] : f) {
            fs::create_directories((travail / nom).parent_path());
            ecrirefichier(travail / nom, octets);
        }
    }

    // Unpacks ARCHIVE (in the work folder) into a fresh folder and returns what came out.
    fichiers depaquette(const std::string& archive) {
        const fs::path sortie = base / "out";
        fs::create_directory(sortie);
        const resultat r = lance(sortie, {(travail / archive).string()});
        EXPECT_EQ(r.status, 0);
        fichiers f = contenu(sortie);
        fs::remove_all(sortie);
        return f;
    }
};

TEST_F(Sheaf, PacksTheLayoutExactlyAndUnpacksBack) {
    const std::string gros = aleatoire(3 << 20, 1);
    ecris({{"vide", ""},
           {"un", "x"},
           {"data/A.TXT", "in a folder"},
           {"gros.bin", gros},
           {"\xE9t\xE9.txt", "summer"},
           {"ABCDEFGHIJKL", "twelve"}});
    const std::vector<membre> membres{{"vide", ""},
                                      {"un", "x"},
                                      {"A.TXT", "in a folder"},
                                      {"gros.bin", gros},
                                      {"\xE9t\xE9.txt", "summer"},
                                      {"ABCDEFGHIJKL", "twelve"}};
    const resultat r =
        sheaf({"out.grp", "vide", "un", "data/A.TXT", "gros.bin", "\xE9t\xE9.txt", "ABCDEFGHIJKL"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.erreurs, "");
    EXPECT_EQ(r.sortie, rapport(membres));
    EXPECT_TRUE(lirefichier(travail / "out.grp") == groupfile(membres));
    lancement verifie;
    verifie.programme = outil::sheaf;
    const resultat controle = lanceavec(travail, {"--check", "-v", "out.grp"}, verifie);
    EXPECT_EQ(controle.status, 0);
    EXPECT_EQ(controle.sortie, "out.grp : aucune erreur, 6 fichiers, " +
                                   std::to_string(gros.size() + 1 + 11 + 6 + 6) + " octets\n");
    fichiers attendus;
    for (const membre& m : membres) {
        attendus[m.nom] = m.donnees;
    }
    EXPECT_TRUE(depaquette("out.grp") == attendus);
}

TEST_F(Sheaf, ReplacesAnExistingArchiveAndLeavesNothingElse) {
    ecris({{"out.grp", "old archive"}, {"a", "1"}});
    const resultat r = sheaf({"-c", "out.grp", "a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(contenu(travail), (fichiers{{"a", "1"}, {"out.grp", groupfile({{"a", "1"}})}}));
}

// FILEs on the command line come first, then each list in turn.
TEST_F(Sheaf, ReadsListsFromFilesAndStandardInput) {
    ecris({{"a", "1"},
           {"b", "22"},
           {"c", "333"},
           {"-d", "4"},
           {"e", "55"},
           {"liste", "b\r\n\n\nc\n"}});
    const resultat r =
        sheaf({"--files-from=liste", "-T", "-", "--", "out.grp", "a", "-d"}, "\ne\r\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.erreurs, "");
    const std::vector<membre> membres{
        {"a", "1"}, {"-d", "4"}, {"b", "22"}, {"c", "333"}, {"e", "55"}};
    EXPECT_EQ(r.sortie, rapport(membres));
    EXPECT_EQ(lirefichier(travail / "out.grp"), groupfile(membres));

    const resultat colle = sheaf({"-Tliste", "liste.grp"});
    EXPECT_EQ(colle.status, 0);
    EXPECT_EQ(lirefichier(travail / "liste.grp"), groupfile({{"b", "22"}, {"c", "333"}}));
}

// UTF-16 as bytes: each character of texte (ASCII) as two bytes, in the order asked.
std::string utf16(const std::string& texte, bool grosboutiste) {
    std::string octets;
    for (const char c : texte) {
        octets += grosboutiste ? std::string{'\0', c} : std::string{c, '\0'};
    }
    return octets;
}

// Lists as Windows editors and shells write them: a byte order mark is read and dropped, and
// UTF-16 read as text, from a file and from standard input alike.
TEST_F(Sheaf, ReadsListsWithAByteOrderMark) {
    struct cas {
        const char* nom;
        std::string liste;
    };
    const cas lignes[] = {
        {"UTF-8", "\xEF\xBB\xBF"
                  "a\r\nb\r\n"},
        {"UTF-16 LE", "\xFF\xFE" + utf16("a\r\nb\r\n", false)},
        {"UTF-16 BE", "\xFE\xFF" + utf16("a\nb", true)},
    };
    ecris({{"a", "1"}, {"b", "22"}});
    for (const cas& c : lignes) {
        for (const bool entree : {false, true}) {
            ecrirefichier(travail / "liste", c.liste);
            fs::remove(travail / "out.grp");
            const resultat r =
                entree ? sheaf({"-T", "-", "out.grp"}, c.liste) : sheaf({"-T", "liste", "out.grp"});
            const std::vector<membre> membres{{"a", "1"}, {"b", "22"}};
            EXPECT_EQ(r.status, 0) << c.nom << entree;
            EXPECT_EQ(r.erreurs, "") << c.nom << entree;
            EXPECT_EQ(r.sortie, rapport(membres)) << c.nom << entree;
            EXPECT_EQ(lirefichier(travail / "out.grp"), groupfile(membres)) << c.nom << entree;
        }
    }
}

// A zero byte in a line, as bytes or as UTF-16's U+0000, would end the path there: the list is
// refused rather than naming a file it does not hold.
TEST_F(Sheaf, AListWithAZeroByteInALineIsRefused) {
    ecris({{"a", "1"}});
    for (const std::string& liste :
         {std::string("a\0b\n", 4),
          "\xFF\xFE" + utf16("a", false) + std::string(2, '\0') + utf16("b\n", false)}) {
        const resultat r = sheaf({"-T", "-", "out.grp"}, liste);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.sortie, "");
        EXPECT_EQ(r.erreurs, "Erreur d'acces au fichier - !!!\n");
        EXPECT_EQ(contenu(travail), (fichiers{{"a", "1"}}));
    }
}

#ifndef _WIN32
// Beyond ASCII: UTF-16 names the file whose name is that text in UTF-8; a list without a
// mark is bytes, as the file names are.
TEST_F(Sheaf, ListsInUtf16NameFilesInUtf8) {
    ecris({{"\xC3\xA9.txt", "utf8"}, {"\xE9.txt", "octet"}, {"\xF0\x9F\x98\x80", "emoji"}});
    const resultat r =
        sheaf({"-T", "-", "out.grp"}, std::string("\xFF\xFE\xE9\0.\0t\0x\0t\0\n\0", 14) +
                                          std::string("\x3D\xD8\x00\xDE\n\0", 6));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.erreurs, "");
    EXPECT_EQ(lirefichier(travail / "out.grp"),
              groupfile({{"\xC3\xA9.txt", "utf8"}, {"\xF0\x9F\x98\x80", "emoji"}}));
    const resultat octets = sheaf({"-c", "-T", "-", "out.grp"}, "\xC3\xA9.txt\n\xE9.txt\n");
    EXPECT_EQ(octets.status, 0);
    EXPECT_EQ(lirefichier(travail / "out.grp"),
              groupfile({{"\xC3\xA9.txt", "utf8"}, {"\xE9.txt", "octet"}}));
}
#endif

// A folder packs the regular files directly inside it, in the byte order of their names,
// among the files given around it.
TEST_F(Sheaf, PacksTheFilesInsideAFolderInByteOrder) {
    ecris({{"d/b", "2"}, {"d/C", "1"}, {"d/.cache", "h"}, {"d/a", "3"}, {"z", "z"}});
    const resultat r = sheaf({"out.grp", "z", "d"});
    const std::vector<membre> membres{
        {"z", "z"}, {".cache", "h"}, {"C", "1"}, {"a", "3"}, {"b", "2"}};
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.erreurs, "");
    EXPECT_EQ(r.sortie, rapport(membres));
    EXPECT_EQ(lirefichier(travail / "out.grp"), groupfile(membres));
}

TEST_F(Sheaf, HelpAndVersion) {
    const resultat aide = sheaf({"--help"});
    EXPECT_EQ(aide.status, 0);
    EXPECT_NE(aide.sortie.find(syntaxe), std::string::npos);
    const resultat version = sheaf({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.sortie, "sheaf " SHEAF_VERSION "\n");
    EXPECT_TRUE(contenu(travail).empty());
}

// The count is checked before anything else: one file named 65,535 times is enough.
TEST_F(Sheaf, MoreMembersThanTheCountHoldsAreRefused) {
    ecris({{"a", "1"}});
    std::string liste;
    for (int i = 0; i < 65535; ++i) {
        liste += "a\n";
    }
    const resultat r = sheaf({"-T", "-", "out.grp"}, liste);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.erreurs, "Trop de fichiers : 65535 pour 65534 au plus !!!\n");
    EXPECT_EQ(contenu(travail), (fichiers{{"a", "1"}}));
}

#ifndef _WIN32
// Under Wine, creating 65,534 files takes minutes: this one runs on POSIX systems only.
TEST_F(Sheaf, AsManyMembersAsTheCountHolds) {
    std::string liste;
    for (int i = 0; i < 65534; ++i) {
        const std::string nom = std::to_string(i);
        ecrirefichier(travail / nom, "");
        liste += nom + '\n';
    }
    const resultat r = sheaf({"-T", "-", "out.grp"}, liste);
    EXPECT_EQ(r.status, 0);
    const std::string archive = lirefichier(travail / "out.grp");
    ASSERT_EQ(archive.size(), 2u + 22u * 65535u);
    EXPECT_EQ(archive.substr(0, 2), le16(65535));
    EXPECT_EQ(archive.substr(2 + 22 * 65533, 22), entree("65533", 2 + 22 * 65535));
    EXPECT_EQ(archive.substr(2 + 22 * 65534), entree(sentinelle, 2 + 22 * 65535));
}
#endif

#ifndef _WIN32
TEST_F(Sheaf, AWriteFailingPartWayLeavesNothing) {
    ecris({{"out.grp", "old archive"}, {"mega", aleatoire(1 << 20, 2)}});
    const fichiers avant = contenu(travail);
    const resultat r = sheaf({"-c", "out.grp", "mega"}, "", 64 * 1024);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.sortie, "");
    EXPECT_EQ(r.erreurs, "Erreur d'ecriture du fichier out.grp !!!\n");
    EXPECT_TRUE(contenu(travail) == avant);
}

TEST_F(Sheaf, FilesLargerThanTheAddressSpace) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers reserve far more address space than the cap";
#endif
    const std::string gros = aleatoire(96 << 20, 3);
    ecris({{"gros", gros}});
    const resultat r = sheaf({"out.grp", "gros"}, "", 0, 64 << 20);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(lirefichier(travail / "out.grp") == groupfile({{"gros", gros}}));
}

// Such names are refused for packing, but an archive from elsewhere may hold them.
TEST_F(Sheaf, ControlBytesInNamesShowAsQuestionMarksOnATerminal) {
    const std::string rouge = "\x1b[31mR\x07";
    ecrirefichier(travail / "g.grp", groupfile({{rouge, "r"}}));
    const resultat r = lanceterminal(travail, {"-tv", "g.grp"}, outil::sheaf);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.sortie, "         1  0000002E  ?[31mR?\n");
}
#endif

struct casrefus {
    const char* nom;
    std::vector<std::string> arguments;
    std::string erreurs;
};

void PrintTo(const casrefus& c, std::ostream* os) {
    *os << c.nom;
}

// Every entry below the folder, files, folders and the rest alike.
std::set<std::string> entrees(const fs::path& dossier) {
    std::set<std::string> noms;
    for (const auto& e : fs::recursive_directory_iterator(dossier)) {
        noms.insert(e.path().lexically_relative(dossier).generic_string());
    }
    return noms;
}

class Refusals : public Sheaf, public ::testing::WithParamInterface<casrefus> {};

// Every refusal: status 1, the message, nothing on standard output, and the folder exactly as
// it was (the old archive included).
TEST_P(Refusals, LeaveTheFolderAsItWas) {
    const casrefus& c = GetParam();
    // Names are checked before any file is looked at: the refused ones need not exist.
    ecris({{"out.grp", "old archive"}, {"a", "1"}, {"sub/a", "2"}, {"long", "3"}});
    fs::create_directories(travail / "dossier" / "dedans");
    fs::create_hard_link(travail / "out.grp", travail / "lien");
#ifndef _WIN32
    mkfifo((travail / "tube").c_str(), 0644);
#endif
    const std::set<std::string> avant = entrees(travail);
    const std::string archive = lirefichier(travail / "out.grp");
    const resultat r = sheaf(c.arguments);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.sortie, "");
    EXPECT_EQ(r.erreurs, c.erreurs);
    EXPECT_EQ(entrees(travail), avant);
    EXPECT_EQ(lirefichier(travail / "out.grp"), archive);
}

std::string nomrefuse(const std::string& fichier, const std::string& raison) {
    return "Nom de membre refuse pour le fichier " + fichier + " : " + raison + " !!!\n";
}

INSTANTIATE_TEST_SUITE_P(
    Sheaf, Refusals,
    ::testing::Values(
        casrefus{"NoFile",
                 {"-c", "out.grp"},
                 "Il manque les fichiers a packer !!!\n" + std::string(syntaxe)},
        casrefus{"NoArchive", {}, syntaxe},
        casrefus{"UnknownOption",
                 {"-q", "out.grp", "a"},
                 "Option inconnue : -q !!!\n" + std::string(syntaxecourte)},
        casrefus{"UnknownLongOption",
                 {"--lists", "out.grp"},
                 "Option inconnue : --lists (--list ?) !!!\n" + std::string(syntaxecourte)},
        casrefus{"TwoModes",
                 {"-t", "--extract", "out.grp"},
                 "Un seul mode a la fois : -t et --extract !!!\n" + std::string(syntaxe)},
        casrefus{"AnOptionOfAnotherMode",
                 {"-t", "-C", "dossier", "out.grp"},
                 "L'option -C ne va pas avec ce mode !!!\n" + std::string(syntaxe)},
        casrefus{"MissingValue",
                 {"-C"},
                 "Valeur manquante pour l'option -C !!!\n" + std::string(syntaxe)},
        casrefus{"CheckTakesNoMember", {"--check", "out.grp", "a"}, syntaxe},
        casrefus{
            "ListMissing", {"-T", "absente", "out.grp"}, "Erreur d'acces au fichier absente !!!\n"},
        casrefus{"EmptyName", {"-c", "out.grp", "absent/"}, nomrefuse("absent/", "nom vide")},
        casrefus{"ThirteenBytes",
                 {"-c", "out.grp", "ABCDEFGHIJKLM"},
                 nomrefuse("ABCDEFGHIJKLM", "plus de 12 octets")},
        casrefus{"Whitespace", {"-c", "out.grp", "a b"}, nomrefuse("a b", "octet nul ou blanc")},
        casrefus{"Sentinel",
                 {"-c", "out.grp", "!SENTINEL!"},
                 nomrefuse("!SENTINEL!", "nom de la sentinelle")},
        casrefus{"Dot", {"-c", "out.grp", "absent/."}, nomrefuse("absent/.", "nom de dossier")},
        casrefus{
            "DotDot", {"-c", "out.grp", "absent/x/.."}, nomrefuse("absent/x/..", "nom de dossier")},
        casrefus{"Colon", {"-c", "out.grp", "a:b"}, nomrefuse("a:b", "nom interdit sous Windows")},
        casrefus{"Question", {"-c", "out.grp", "q?"}, nomrefuse("q?", "nom interdit sous Windows")},
        casrefus{
            "TrailingDot", {"-c", "out.grp", "x."}, nomrefuse("x.", "nom interdit sous Windows")},
        casrefus{"Devices",
                 {"-c", "out.grp", "a", "nul.txt"},
                 nomrefuse("nul.txt", "nom interdit sous Windows")},
        casrefus{
            "DeviceCom", {"-c", "out.grp", "COM1"}, nomrefuse("COM1", "nom interdit sous Windows")},
        casrefus{"DeviceAnyCase",
                 {"-c", "out.grp", "Aux"},
                 nomrefuse("Aux", "nom interdit sous Windows")},
        casrefus{"Duplicate",
                 {"-c", "out.grp", "a", "long", "sub/a"},
                 "Nom de membre en double : a (fichiers a et sub/a) !!!\n"},
        // One file on Windows, so one name everywhere.
        casrefus{"DuplicateButForCase",
                 {"-c", "out.grp", "a", "long", "sub/A"},
                 "Nom de membre en double : A (fichiers a et sub/A) !!!\n"},
        casrefus{"Missing",
                 {"-c", "out.grp", "a", "absent"},
                 "Erreur d'acces au fichier absent : fichier introuvable !!!\n"},
        casrefus{"FolderHoldingAFolder",
                 {"-c", "out.grp", "a", "dossier"},
                 "Le dossier dossier contient le dossier dedans : une archive ne tient pas de "
                 "dossier !!!\n"},
        casrefus{"EmptyFolder",
                 {"-c", "out.grp", "dossier/dedans"},
                 "Aucun fichier a ajouter : les dossiers donnes sont vides !!!\n"},
        casrefus{"TheArchiveItself",
                 {"-c", "out.grp", "a", "out.grp"},
                 "Le fichier out.grp est l'archive elle-meme !!!\n"},
        casrefus{"TheArchiveSpelledOtherwise",
                 {"-c", "out.grp", "./out.grp"},
                 "Le fichier ./out.grp est l'archive elle-meme !!!\n"},
        casrefus{"TheArchiveThroughAHardLink",
                 {"-c", "out.grp", "lien"},
                 "Le fichier lien est l'archive elle-meme !!!\n"},
        casrefus{"ArchiveIsAFolder",
                 {"dossier", "a"},
                 "Erreur d'ecriture du fichier dossier : ce n'est pas un fichier ordinaire !!!\n"}),
    [](const auto& info) { return std::string(info.param.nom); });

#ifdef _WIN32
INSTANTIATE_TEST_SUITE_P(WindowsNames, Refusals,
                         ::testing::Values(casrefus{
                             "Backslash",
                             {"-c", "out.grp", "a", "sub\\a"},
                             "Nom de membre en double : a (fichiers a et sub\\a) !!!\n"}),
                         [](const auto& info) { return std::string(info.param.nom); });
#else
INSTANTIATE_TEST_SUITE_P(
    PosixNames, Refusals,
    ::testing::Values(casrefus{"Backslash",
                               {"-c", "out.grp", "a\\b"},
                               nomrefuse("a\\b", "separateur de dossier")},
                      casrefus{"Fifo",
                               {"-c", "out.grp", "tube"},
                               "Le fichier tube n'est pas un fichier ordinaire !!!\n"}),
    [](const auto& info) { return std::string(info.param.nom); });
#endif

// Data ending past offset 2^32 - 1 is refused from the sizes alone: the files are sparse.
TEST_F(Sheaf, DataPastFourGigabytesIsRefusedBeforeAnyWrite) {
    ecris({{"a", ""}, {"b", ""}});
    fs::resize_file(travail / "a", 0xFFFFFFFFu - 2 - 22 * 3);
    fs::resize_file(travail / "b", 1);
    const resultat r = sheaf({"out.grp", "a", "b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.erreurs, "Archive trop grande : avec le fichier b, les donnees finiraient apres "
                         "l'octet 4294967295 !!!\n");
    EXPECT_FALSE(fs::exists(travail / "out.grp"));
    fs::remove(travail / "a");
}

} // namespace
