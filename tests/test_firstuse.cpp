// sheaf as a new user meets it: a missing mode, a cut archive, errors that say why, the help,
// and members chosen by pattern. Each case runs the built tool in a scratch folder and compares
// its output, its status and the files it left.
#include "groupbuilder.h"
#include "runtool.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using fichiers = std::map<std::string, std::string>;

class FirstUse : public ::testing::Test {
  protected:
    fs::path base = dossiertemporaire();
    fs::path travail = base / "w";
    FirstUse() { fs::create_directories(travail); }
    ~FirstUse() override { fs::remove_all(base); }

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
                   "L'option --exclude ne va pas avec ce mode !!!\n" + std::string(syntaxesheaf)}),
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
