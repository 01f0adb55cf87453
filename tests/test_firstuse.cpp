// sheaf as a new user meets it: a missing mode, a cut archive, errors that say why, the help,
// and members chosen by pattern. Each case runs the built tool in a scratch folder and compares
// its output, its status and the files it left.
#include "groupbuilder.h"
#include "runtool.h"
#include "scratch.h"
#include "sheaf.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using fichiers = std::map<std::string, std::string>;

// The one line of usage under an unknown option.
const char* const syntaxecourte =
    "Syntaxe : sheaf [-c|-u|-d|-t|-x|--check] [option]... archive [nom]... (sheaf --help)\n";

class FirstUse : public scratch_work_test<> {
  protected:
    resultat sheaf(const std::vector<std::string>& arguments) {
        lancement comment;
        comment.programme = outil::sheaf;
        return lanceavec(travail, arguments, comment);
    }
};

const std::vector<membre> cinq{
    {"E1M1.MAP", "map1"}, {"e1m2.map", "map2"}, {"LIS.TXT", "txt"}, {"a", "1"}, {"b", "22"}};

TEST_F(FirstUse, WithoutAModeAnArchiveAlreadyThereIsKept) {
    ecrirefichier(travail / "copy.grp", groupfile(cinq));
    ecrirefichier(travail / "hello.txt", "hello");
    const resultat r = sheaf({"copy.grp", "hello.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.sortie, "");
    EXPECT_EQ(r.erreurs,
              "L'archive copy.grp existe deja : -c pour la remplacer, -u pour y ajouter !!!\n");
    EXPECT_EQ(lirefichier(travail / "copy.grp"), groupfile(cinq));
    // Without an archive there, packing is still the default.
    const resultat n = sheaf({"new.grp", "hello.txt"});
    EXPECT_EQ(n.status, 0);
    EXPECT_EQ(lirefichier(travail / "new.grp"), groupfile({{"hello.txt", "hello"}}));
}

// Cut inside a member's data: every mode says so, and none ends as if all were well.
TEST_F(FirstUse, AnArchiveCutInItsDataIsNotHealthy) {
    const std::vector<membre> membres{{"a", "aaaa"}, {"b", "bbbbbbbbbb"}, {"c", "cc"}};
    const std::string complet = groupfile(membres);
    const std::size_t coupe = complet.size() - 2 - 6; // inside b: 4 of its 10 bytes
    ecrirefichier(travail / "c.grp", complet.substr(0, coupe));

    const resultat t = sheaf({"-tv", "c.grp"});
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.sortie, "         4  0000005A  a\n"
                        "        10  0000005E  b\n"
                        "         2  00000068  c\n");
    EXPECT_EQ(t.erreurs, "Fichier b tronque : 4 octets sur 10 !!!\n"
                         "Fichier c tronque : 0 octets sur 2 !!!\n");

    fs::create_directory(travail / "out");
    const resultat x = sheaf({"-xv", "-C", "out", "c.grp"});
    EXPECT_EQ(x.status, 1);
    EXPECT_EQ(x.sortie, "a\n");
    EXPECT_EQ(x.erreurs, tronque("b", 4, 10) + tronque("c", 0, 2));

    const resultat k = sheaf({"--check", "c.grp"});
    EXPECT_EQ(k.status, 1);
    EXPECT_NE(k.sortie.find("\"b\" a l'octet 38 : donnees de l'octet 94 a l'octet 104 : finit "
                            "apres la fin du fichier (98 octets)\n"),
              std::string::npos)
        << k.sortie;
}

struct casmessage {
    const char* nom;
    std::vector<std::string> arguments;
    std::string erreurs;
};

void PrintTo(const casmessage& c, std::ostream* os) {
    *os << c.nom;
}

class Messages : public FirstUse, public ::testing::WithParamInterface<casmessage> {};

// Every refusal says why, and changes nothing.
TEST_P(Messages, SayWhyAndChangeNothing) {
    ecrirefichier(travail / "a.grp", groupfile(cinq));
    const fichiers avant = contenu(travail);
    const resultat r = sheaf(GetParam().arguments);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.sortie, "");
    EXPECT_EQ(r.erreurs, GetParam().erreurs);
    EXPECT_TRUE(contenu(travail) == avant);
}

INSTANTIATE_TEST_SUITE_P(
    FirstUse, Messages,
    ::testing::Values(
        casmessage{"ListMissing",
                   {"-t", "missing.grp"},
                   "Erreur d'acces au fichier missing.grp : fichier introuvable !!!\n"},
        casmessage{"CheckMissing",
                   {"--check", "missing.grp"},
                   "Erreur d'acces au fichier missing.grp : fichier introuvable !!!\n"},
        casmessage{"UpdateMissing",
                   {"-u", "missing.grp", "a.grp"},
                   "Erreur d'acces au fichier missing.grp : fichier introuvable (-c en cree une) "
                   "!!!\n"},
        casmessage{"NoFilesToPack",
                   {"-u", "a.grp"},
                   "Il manque les fichiers a packer !!!\n" + std::string(syntaxesheaf)},
        casmessage{"PatternMatchingNothing",
                   {"-x", "a.grp", "*.WAD"},
                   "Membre absent de l'archive : *.WAD !!!\n"},
        casmessage{"ExcludeGoesWithChoosingModes",
                   {"--exclude=a", "a.grp", "b"},
                   "L'option --exclude ne va pas avec ce mode !!!\n" + std::string(syntaxesheaf)},
        // Two options out of their mode: the one told is the first of the options' table,
        // wherever each stands on the command line.
        casmessage{"OutOfModeInTheOptionsOrder",
                   {"-c", "-C", "d", "--exclude=a", "a.grp", "b"},
                   "L'option --exclude ne va pas avec ce mode !!!\n" + std::string(syntaxesheaf)},
        // Each name that chooses nothing, in the order given; case counts without
        // --ignore-case.
        casmessage{"EachNameChoosingNothing",
                   {"-t", "--ignore-case", "a.grp", "zz", "*.WAD"},
                   "Membre absent de l'archive : zz !!!\nMembre absent de l'archive : *.WAD !!!\n"},
        casmessage{
            "NameInAnotherCase", {"-t", "a.grp", "A"}, "Membre absent de l'archive : A !!!\n"},
        // A word that is no option: which one, the option meant, and one line of usage.
        casmessage{"MisspeltLongOption",
                   {"--lsit", "a.grp"},
                   "Option inconnue : --lsit (--list ?) !!!\n" + std::string(syntaxecourte)},
        casmessage{"MisspeltAfterTheArchive",
                   {"a.grp", "--exlcude=*.MAP", "-t"},
                   "Option inconnue : --exlcude=*.MAP (--exclude ?) !!!\n" +
                       std::string(syntaxecourte)},
        casmessage{"AmbiguousBeginning",
                   {"--ex", "a.grp"},
                   "Option ambigue : --ex (--extract ou --exclude ?) !!!\n" +
                       std::string(syntaxecourte)},
        casmessage{"FarFromEveryOption",
                   {"--gzip", "a.grp"},
                   "Option inconnue : --gzip !!!\n" + std::string(syntaxecourte)},
        casmessage{"AValueNotTakenAfterTheArchive",
                   {"a.grp", "--check=1"},
                   "L'option --check ne prend pas de valeur : --check=1 !!!\n" +
                       std::string(syntaxecourte)},
        casmessage{"ShortLetterInAGroup",
                   {"-tzv", "a.grp"},
                   "Option inconnue : -z !!!\n" + std::string(syntaxecourte)},
        casmessage{"MissingLongValueAfterTheArchive",
                   {"a.grp", "--directory"},
                   "Valeur manquante pour l'option --directory !!!\n" + std::string(syntaxesheaf)},
        // No mode and no file, on an archive there: reading it is offered too.
        casmessage{"NoModeNoFileOnAnArchive",
                   {"a.grp"},
                   "L'archive a.grp existe deja : -t pour la lister, -x pour l'extraire, -c pour "
                   "la remplacer, -u pour y ajouter !!!\n"},
        casmessage{"NoModeNoFileNoArchive",
                   {"new.grp"},
                   "Il manque les fichiers a packer !!!\n" + std::string(syntaxesheaf)},
        casmessage{"CreateNoFileOnAnArchive",
                   {"-c", "a.grp"},
                   "Il manque les fichiers a packer !!!\n" + std::string(syntaxesheaf)},
        casmessage{"TwoArchivesByF",
                   {"-f", "a.grp", "-tf", "b.grp"},
                   "Une seule archive a la fois : a.grp et b.grp !!!\n" +
                       std::string(syntaxesheaf)},
        // Refused before any file is looked at: the folder for the archive is not there.
        casmessage{"NoFolderForTheArchive",
                   {"nodir/x.grp", "missing"},
                   "Erreur d'ecriture du fichier nodir/x.grp : fichier introuvable !!!\n"},
        casmessage{"FWithoutAnArchive",
                   {"a.grp", "-tf"},
                   "Valeur manquante pour l'option -f !!!\n" + std::string(syntaxesheaf)}),
    [](const auto& info) { return std::string(info.param.nom); });

TEST_F(FirstUse, HelpIsDashHAndTheUsageLinesLineUp) {
    const resultat h = sheaf({"-h"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.sortie, sheaf({"--help"}).sortie);
    EXPECT_NE(h.sortie.find(syntaxesheaf), std::string::npos);
    const std::string usage = syntaxesheaf;
    for (std::size_t debut = 0; debut < usage.size();) {
        const std::size_t fin = usage.find('\n', debut);
        EXPECT_EQ(usage.compare(debut + 10, 6, "sheaf "), 0) << usage.substr(debut, fin - debut);
        debut = fin + 1;
    }
}

// A new archive whose folder is missing, or is a file, is refused when the change starts, not
// once every file has been added.
TEST_F(FirstUse, EditOfAPathWithNoFolderFailsAtOnce) {
    ecrirefichier(travail / "file", "x");
    for (const fs::path& chemin : {travail / "nodir" / "x.grp", travail / "file" / "x.grp"}) {
        sheaf_writer* w = nullptr;
        errno = 0;
        EXPECT_EQ(sheaf_edit(chemin.string().c_str(), SHEAF_CREATE, &w), SHEAF_ESYSTEM) << chemin;
        EXPECT_TRUE(errno == ENOENT || errno == ENOTDIR) << chemin << ": " << errno;
        EXPECT_EQ(w, nullptr);
    }
    sheaf_writer* w = nullptr;
    ASSERT_EQ(sheaf_edit((travail / "x.grp").string().c_str(), SHEAF_CREATE, &w), SHEAF_OK);
    sheaf_discard(w);
    EXPECT_FALSE(fs::exists(travail / "x.grp"));
}

std::string lirefichiersource(const char* chemin) {
    std::ifstream f(fs::path(SHEAF_SOURCE_DIR) / chemin, std::ios::binary);
    std::ostringstream contenu;
    contenu << f.rdbuf();
    return contenu.str();
}

const char* const identifiant = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";

// Whether texte holds mot as a whole word, followed by one of apres ("" for anything that is
// not part of a word).
bool nommedans(const std::string& texte, const std::string& mot, const std::string& apres) {
    for (std::size_t i = texte.find(mot); i != std::string::npos; i = texte.find(mot, i + 1)) {
        const bool avant = i == 0 || std::strchr(identifiant, texte[i - 1]) == nullptr;
        const char suivant = i + mot.size() < texte.size() ? texte[i + mot.size()] : ' ';
        const bool ensuite = apres.empty() ? std::strchr(identifiant, suivant) == nullptr
                                           : apres.find(suivant) != std::string::npos;
        if (avant && ensuite) {
            return true;
        }
    }
    return false;
}

// The words of the header that man 3 libsheaf must show: every call in its synopsis, every
// structure with its fields, every status and flag.
TEST(LibraryPage, ShowsEveryCallStructureAndConstantOfTheHeader) {
    const std::string entete = lirefichiersource("include/sheaf.h");
    const std::string page = lirefichiersource("doc/libsheaf.3");
    const std::size_t debut = page.find(".SH SYNOPSIS");
    const std::size_t structures = page.find(".SS Structures");
    const std::size_t fin = page.find(".SH DESCRIPTION");
    ASSERT_TRUE(debut < structures && structures < fin);
    const std::string synopsis = page.substr(debut, structures - debut);
    const std::string champs = page.substr(structures, fin - structures);

    std::size_t appels = 0;
    for (std::size_t i = entete.find("SHEAF_API "); i != std::string::npos;
         i = entete.find("SHEAF_API ", i + 1)) {
        const std::size_t parenthese = entete.find_first_of("(;", i);
        if (parenthese == std::string::npos || entete[parenthese] != '(') {
            continue;
        }
        const std::size_t nom = entete.find_last_not_of(identifiant, parenthese - 1) + 1;
        const std::string appel = entete.substr(nom, parenthese - nom);
        if (appel.rfind("sheaf_", 0) != 0) {
            continue; // the macro's own definitions
        }
        EXPECT_NE(synopsis.find(appel + "("), std::string::npos) << appel;
        ++appels;
    }
    EXPECT_GE(appels, 30u);

    // Each field, comments left out, as "name;" or "name," in the structures shown.
    std::string code;
    for (std::size_t i = 0; i < entete.size();) {
        const std::size_t commentaire = entete.find("/*", i);
        code += entete.substr(i, commentaire - i);
        i = commentaire == std::string::npos ? entete.size() : entete.find("*/", commentaire) + 2;
    }
    std::size_t structs = 0;
    for (std::size_t i = code.find("typedef struct "); i != std::string::npos;
         i = code.find("typedef struct ", i + 1)) {
        const std::size_t debutnom = i + std::strlen("typedef struct ");
        const std::string nom =
            code.substr(debutnom, code.find_first_not_of(identifiant, debutnom) - debutnom);
        const std::size_t accolade = code.find_first_of("{;", debutnom);
        if (code[accolade] != '{') {
            continue; // an opaque handle
        }
        ++structs;
        EXPECT_NE(champs.find("} " + nom + ";"), std::string::npos) << nom;
        const std::string corps =
            code.substr(accolade + 1, code.find('}', accolade) - accolade - 1);
        for (std::size_t j = corps.find_first_of(";,"); j != std::string::npos;
             j = corps.find_first_of(";,", j + 1)) {
            const std::size_t fin = corps.find_last_not_of(" \n", j - 1) + 1;
            const std::size_t debut = corps.find_last_not_of(identifiant, fin - 1) + 1;
            const std::string champ = corps.substr(debut, fin - debut);
            EXPECT_TRUE(nommedans(champs, champ, ";,")) << nom << "." << champ;
        }
    }
    EXPECT_EQ(structs, 7u);
    for (const char* fonction : {"sheaf_event_fn", "sheaf_finding_fn"}) {
        EXPECT_NE(champs.find(std::string("(*") + fonction + ")"), std::string::npos) << fonction;
    }

    // Statuses and flags by name, the limits, and what they are (SHEAF_CREATE, SHEAF_EXCLUSIVE).
    const std::set<std::string> drapeaux{"SHEAF_OK",          "SHEAF_CREATE",
                                         "SHEAF_EXCLUSIVE",   "SHEAF_NO_WAIT",
                                         "SHEAF_DEREFERENCE", "SHEAF_KEEP",
                                         "SHEAF_IN_PLACE",    "SHEAF_TO_FD",
                                         "SHEAF_NAME_MAX",    "SHEAF_MATCH_IGNORE_CASE",
                                         "SHEAF_MEMBERS_MAX"};
    std::set<std::string> constantes;
    for (std::size_t i = code.find("SHEAF_"); i != std::string::npos;
         i = code.find("SHEAF_", i + 1)) {
        const std::string nom = code.substr(i, code.find_first_not_of(identifiant, i) - i);
        const bool statut =
            nom.size() > 7 && nom[6] == 'E' && nom.find('_', 6) == std::string::npos;
        if (statut || drapeaux.count(nom) > 0) {
            constantes.insert(nom);
        }
    }
    EXPECT_GT(constantes.size(), 20u);
    for (const std::string& nom : constantes) {
        EXPECT_TRUE(nommedans(page, nom, "")) << nom;
    }
}

// Every option is in the list of options of the help, --version and -v among them.
TEST_F(FirstUse, HelpListsEveryOptionAmongTheOptions) {
    const std::string aide = sheaf({"--help"}).sortie;
    const std::size_t debut = aide.find("\n\n  -");
    ASSERT_NE(debut, std::string::npos) << aide;
    const std::string liste = aide.substr(debut, aide.find("\n\n", debut + 2) - debut);
    for (const char* option :
         {"-c, --create", "-u, --update", "-d, --delete", "-T, --files-from=", "-t, --list",
          "-x, --extract", "-f, --file=", "-C, --directory=", "-O, --to-stdout",
          "-k, --keep-old-files", "    --check", "    --no-wait", "    --dereference",
          "    --exclude=", "    --ignore-case", "-v, --verbose", "-h, --help", "    --version"}) {
        EXPECT_NE(liste.find(std::string("\n  ") + option), std::string::npos) << option;
    }
}

// -f names the archive as tar takes it (tar -xf, -tvf, -cf): every other word is then a file
// or a member.
struct castar {
    const char* nom;
    std::vector<std::string> arguments;
    std::string sortie;
    fichiers apres; // what the run adds to the folder or changes in it
};

void PrintTo(const castar& c, std::ostream* os) {
    *os << c.nom;
}

class TarHabits : public FirstUse, public ::testing::WithParamInterface<castar> {};

const std::vector<membre> deux{{"a", "1"}, {"b", "22"}};

TEST_P(TarHabits, FNamesTheArchive) {
    ecrirefichier(travail / "a.grp", groupfile(deux));
    ecrirefichier(travail / "x.txt", "x");
    ecrirefichier(travail / "y.txt", "yy");
    fs::create_directory(travail / "out");
    fichiers attendu = contenu(travail);
    for (const auto& [nom, octets] : GetParam().apres) {
        attendu[nom] = octets;
    }
    const resultat r = sheaf(GetParam().arguments);
    EXPECT_EQ(r.status, 0) << r.erreurs;
    EXPECT_EQ(r.erreurs, "");
    EXPECT_EQ(r.sortie, GetParam().sortie);
    EXPECT_TRUE(contenu(travail) == attendu);
}

INSTANTIATE_TEST_SUITE_P(
    FirstUse, TarHabits,
    ::testing::Values(castar{"ListVerbose",
                             {"-tvf", "a.grp"},
                             "         1  00000044  a\n         2  00000045  b\n",
                             {}},
                      castar{"ListAMember", {"-tf", "a.grp", "b"}, "b\n", {}},
                      castar{"ExtractHere", {"-xf", "a.grp"}, "", {{"a", "1"}, {"b", "22"}}},
                      castar{"ExtractAMemberElsewhere",
                             {"-xvf", "a.grp", "-C", "out", "b"},
                             "b\n",
                             {{"out/b", "22"}}},
                      castar{"Create",
                             {"-cf", "new.grp", "x.txt", "y.txt"},
                             rapportmembres({{"x.txt", "x"}, {"y.txt", "yy"}}, ajout),
                             {{"new.grp", groupfile({{"x.txt", "x"}, {"y.txt", "yy"}})}}},
                      castar{"CreateWithoutAMode",
                             {"-f", "new.grp", "y.txt"},
                             rapportmembres({{"y.txt", "yy"}}, ajout),
                             {{"new.grp", groupfile({{"y.txt", "yy"}})}}},
                      castar{"UpdateAfterTheFiles",
                             {"-u", "x.txt", "--file=a.grp"},
                             ajout("x.txt", 0x5D, 1) + total(3, 4),
                             {{"a.grp", groupfile({{"a", "1"}, {"b", "22"}, {"x.txt", "x"}})}}},
                      castar{"DeleteAttached",
                             {"-d", "-fa.grp", "a"},
                             "Suppression fichier a\tPosition: 44\tTaille: 1 octets\n" +
                                 total(1, 2),
                             {{"a.grp", groupfile({{"b", "22"}})}}},
                      castar{"CheckLong",
                             {"--check", "--file", "a.grp"},
                             "a.grp : aucune erreur, 2 fichiers, 3 octets\n",
                             {}}),
    [](const auto& info) { return std::string(info.param.nom); });

// Members chosen by shell-style pattern, in either case on request, less those excluded.
struct caschoix {
    const char* nom;
    std::vector<std::string> arguments;
    std::string sortie;
};

void PrintTo(const caschoix& c, std::ostream* os) {
    *os << c.nom;
}

class Patterns : public FirstUse, public ::testing::WithParamInterface<caschoix> {};

TEST_P(Patterns, ChooseTheMembersTheyMatch) {
    ecrirefichier(travail / "a.grp", groupfile(cinq));
    const resultat r = sheaf(GetParam().arguments);
    EXPECT_EQ(r.status, 0) << r.erreurs;
    EXPECT_EQ(r.sortie, GetParam().sortie);
}

INSTANTIATE_TEST_SUITE_P(
    FirstUse, Patterns,
    ::testing::Values(
        caschoix{"Star", {"-t", "a.grp", "*.MAP"}, "E1M1.MAP\n"},
        caschoix{"IgnoreCase", {"-t", "--ignore-case", "a.grp", "*.MAP"}, "E1M1.MAP\ne1m2.map\n"},
        caschoix{"ExactIgnoringCase", {"-t", "--ignore-case", "a.grp", "lis.txt"}, "LIS.TXT\n"},
        caschoix{"QuestionAndSet", {"-t", "a.grp", "[ab]", "E?M?.MAP"}, "E1M1.MAP\na\nb\n"},
        caschoix{
            "Exclude", {"-t", "--exclude=*.MAP", "--exclude", "?", "a.grp"}, "e1m2.map\nLIS.TXT\n"},
        caschoix{"ExtractToStandardOutput", {"-xO", "a.grp", "*.MAP", "b"}, "map122"}),
    [](const auto& info) { return std::string(info.param.nom); });

TEST_F(FirstUse, DeleteByPatternLessTheExcluded) {
    ecrirefichier(travail / "a.grp", groupfile(cinq));
    const resultat r = sheaf({"-d", "--ignore-case", "--exclude=e1m2*", "a.grp", "*.map"});
    EXPECT_EQ(r.status, 0) << r.erreurs;
    EXPECT_EQ(lirefichier(travail / "a.grp"),
              groupfile({{"e1m2.map", "map2"}, {"LIS.TXT", "txt"}, {"a", "1"}, {"b", "22"}}));
}

} // namespace
