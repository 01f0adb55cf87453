// The system layer on its own: the copy (the kernel's and the buffered loop that stands in for
// it), and the safe open beneath the current folder or another base, with each way of
// resolving paths.
#include "runtool.h"
#include "scratch.h"
#include "system/system.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace {

using fichier = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// A scratch folder that is the current folder for the test's length.
class Dossier : public scratch_test<> {
  protected:
    fs::path avant = fs::current_path();
    Dossier() { fs::current_path(base); }
    ~Dossier() override { fs::current_path(avant); }
};

using fonctioncopie = copie (*)(descripteur, std::uint64_t, std::uint64_t, descripteur,
                                const arret*);

struct cascopie {
    const char* nom;
    std::uint64_t debut;
    std::uint64_t taille;
    std::uint64_t attendus; // bytes that exist from debut on, at most taille
};

void PrintTo(const cascopie& c, std::ostream* os) {
    *os << c.nom;
}

class Copy : public Dossier,
             public ::testing::WithParamInterface<std::tuple<fonctioncopie, cascopie>> {};

const std::string source = aleatoire((3 << 20) + 7, 7);

TEST_P(Copy, CopiesExactlyTheBytesThatExist) {
    const auto& [copier, c] = GetParam();
    ecrirefichier("source", source);
    const fichier entree(std::fopen("source", "rb"), std::fclose);
    fichier sortie(std::fopen("cible", "wb"), std::fclose);
    ASSERT_TRUE(entree && sortie);
    // Bytes already written before the copy stay in front of it.
    ASSERT_TRUE(ecrittout(descripteurflux(sortie.get()), "head", 4));
    const copie r = copier(descripteurflux(entree.get()), c.debut, c.taille,
                           descripteurflux(sortie.get()), nullptr);
    sortie.reset();
    EXPECT_FALSE(r.erreur);
    EXPECT_EQ(r.copies, c.attendus);
    EXPECT_EQ(lirefichier("cible"),
              "head" + (c.attendus ? source.substr(c.debut, c.attendus) : std::string()));
}

class CopyFails : public Dossier, public ::testing::WithParamInterface<fonctioncopie> {};

TEST_P(CopyFails, WhenTheTargetTakesNoWrite) {
    ecrirefichier("source", source);
    ecrirefichier("cible", "");
    const fichier entree(std::fopen("source", "rb"), std::fclose);
    const fichier lectureseule(std::fopen("cible", "rb"), std::fclose);
    const copie r = GetParam()(descripteurflux(entree.get()), 0, 1000,
                               descripteurflux(lectureseule.get()), nullptr);
    EXPECT_TRUE(r.erreur);
    EXPECT_EQ(r.copies, 0u);
}

INSTANTIATE_TEST_SUITE_P(KernelAndLoop, CopyFails, ::testing::Values(&copiemembre, &copieboucle),
                         [](const auto& info) {
                             return info.param == &copiemembre ? "Kernel" : "Loop";
                         });

const cascopie cascopies[] = {
    {"Nothing", 10, 0, 0},
    {"OneByte", 0, 1, 1},
    {"Whole", 0, (3 << 20) + 7, (3 << 20) + 7},
    {"FromAnOffsetOverSeveralBuffers", 5, (2 << 20) + 1, (2 << 20) + 1},
    {"StopsWhereTheSourceEnds", (3 << 20), 4000, 7},
    {"ClaimsGigabytes", 100, 0xFFFFFFF0u, (3 << 20) + 7 - 100},
    {"StartsPastTheEnd", 4 << 20, 10, 0},
};

INSTANTIATE_TEST_SUITE_P(Kernel, Copy,
                         ::testing::Combine(::testing::Values(&copiemembre),
                                            ::testing::ValuesIn(cascopies)),
                         [](const auto& info) { return std::get<1>(info.param).nom; });
INSTANTIATE_TEST_SUITE_P(Loop, Copy,
                         ::testing::Combine(::testing::Values(&copieboucle),
                                            ::testing::ValuesIn(cascopies)),
                         [](const auto& info) { return std::get<1>(info.param).nom; });

class Open : public Dossier, public ::testing::WithParamInterface<resolution> {
  protected:
    identite groupe;
    Open() {
        ecrirefichier("g.grp", "archive");
        const fichier g(std::fopen("g.grp", "rb"), std::fclose);
        etatfichier etat;
        etatdescripteur(descripteurflux(g.get()), etat);
        groupe = etat.id;
    }

    // Opens nom beneath base, writes octets into it and closes it; false when the open was
    // refused.
    bool ecrit(const char* nom, const std::string& octets,
               const dossierbase& base = dossiercourant()) {
        descripteur d{};
        if (!ouvremembre(base, nom, groupe, GetParam(), d)) {
            return false;
        }
        EXPECT_TRUE(ecrittout(d, octets.data(), octets.size()));
        EXPECT_TRUE(fermemembre(d));
        return true;
    }
};

TEST_P(Open, CreatesOrReplacesARegularFile) {
    ecrirefichier("long", std::string(5000, 'o'));
    fs::create_directory("sub");
    EXPECT_TRUE(ecrit("neuf", "1"));
    EXPECT_TRUE(ecrit("long", "2"));
    EXPECT_TRUE(ecrit("sub/f", "3"));
    EXPECT_TRUE(ecrit("./sub//g", "4"));
    EXPECT_EQ(
        contenu("."),
        (std::map<std::string, std::string>{
            {"g.grp", "archive"}, {"neuf", "1"}, {"long", "2"}, {"sub/f", "3"}, {"sub/g", "4"}}));
}

TEST_P(Open, RefusesFoldersMissingFoldersAndTheGroupFile) {
    fs::create_directory("dossier");
    fs::create_hard_link("g.grp", "lien-dur");
    for (const char* nom : {"dossier", "absent/f", "g.grp", "./g.grp", "lien-dur"}) {
        SCOPED_TRACE(nom);
        EXPECT_FALSE(ecrit(nom, "x"));
    }
    EXPECT_EQ(lirefichier("g.grp"), "archive");
    EXPECT_TRUE(fs::is_directory("dossier") && fs::is_empty("dossier"));
    EXPECT_FALSE(fs::exists("absent"));
}

TEST_P(Open, RemovesTheFileAfterAFailure) {
    fs::create_directory("sub");
    EXPECT_TRUE(ecrit("sub/f", "partial"));
    retiremembre(dossiercourant(), "sub/f", GetParam());
    EXPECT_FALSE(fs::exists("sub/f"));
}

TEST_P(Open, BeneathAnotherFolderWhateverTheCurrentOne) {
    fs::create_directories("autre/sub");
    ecrirefichier("autre/long", std::string(5000, 'o'));
    fs::create_hard_link("g.grp", "autre/lien-dur");
    dossierbase autre{};
    ASSERT_TRUE(ouvredossierbase("autre", autre));
    fs::create_directory("ailleurs");
    fs::current_path("ailleurs");
    EXPECT_TRUE(ecrit("neuf", "1", autre));
    EXPECT_TRUE(ecrit("long", "2", autre));
    EXPECT_TRUE(ecrit("sub/f", "3", autre));
    EXPECT_TRUE(ecrit("sub/g", "4", autre));
    for (const char* nom : {"sub", "absent/f", "lien-dur"}) {
        SCOPED_TRACE(nom);
        EXPECT_FALSE(ecrit(nom, "x", autre));
    }
    retiremembre(autre, "sub/g", GetParam());
    fermedossierbase(autre);
    fs::current_path("..");
    EXPECT_EQ(contenu("autre"),
              (std::map<std::string, std::string>{
                  {"neuf", "1"}, {"long", "2"}, {"lien-dur", "archive"}, {"sub/f", "3"}}));
    EXPECT_TRUE(fs::is_empty("ailleurs"));
    EXPECT_EQ(lirefichier("g.grp"), "archive");
}

TEST(BaseFolder, MustBeAnExistingFolder) {
    const fs::path ici = dossiertemporaire();
    ecrirefichier((ici / "fichier").string(), "x");
    dossierbase base{};
    EXPECT_FALSE(ouvredossierbase((ici / "fichier").string().c_str(), base));
    EXPECT_FALSE(ouvredossierbase((ici / "absent").string().c_str(), base));
    fs::remove_all(ici);
}

#ifndef _WIN32
// Links on the way to the base are the user's own; none beneath it is followed.
TEST_P(Open, BeneathAFolderReachedThroughALink) {
    fs::create_directories("vrai/sub");
    fs::create_directory("dehors");
    fs::create_directory_symlink("vrai", "raccourci");
    fs::create_directory_symlink("../dehors", "vrai/lien");
    fs::create_symlink("../dehors/cible", "vrai/sub/feuille");
    dossierbase vrai{};
    ASSERT_TRUE(ouvredossierbase("raccourci", vrai));
    EXPECT_TRUE(ecrit("f", "1", vrai));
    EXPECT_TRUE(ecrit("sub/feuille", "2", vrai));
    for (const char* nom : {"lien/pwn", "../dehors/pwn", "sub/../../dehors/pwn", "/tmp/pwn"}) {
        SCOPED_TRACE(nom);
        EXPECT_FALSE(ecrit(nom, "x", vrai));
    }
    fermedossierbase(vrai);
    EXPECT_TRUE(fs::is_empty("dehors"));
    EXPECT_EQ(lirefichier("vrai/f"), "1");
    EXPECT_FALSE(fs::is_symlink("vrai/sub/feuille"));
    EXPECT_EQ(lirefichier("vrai/sub/feuille"), "2");
}

TEST_P(Open, NoLinkOnTheWayIsFollowed) {
    fs::create_directories("dehors");
    fs::create_directories("w/sub");
    ecrirefichier("dehors/cible", "original");
    fs::current_path("w");
    fs::create_directory_symlink("../dehors", "lien");
    fs::create_directory_symlink("sub", "interne");
    fs::create_symlink("../dehors/cible", "feuille");
    fs::create_symlink("../dehors/absente", "pendant");
    mkfifo("tube", 0644);

    EXPECT_FALSE(ecrit("lien/pwn", "x"));
    EXPECT_FALSE(ecrit("interne/f", "x"));
    EXPECT_FALSE(ecrit("tube", "x"));
    EXPECT_TRUE(ecrit("feuille", "neuf"));
    EXPECT_TRUE(ecrit("pendant", "neuf aussi"));

    EXPECT_EQ(contenu("../dehors"), (std::map<std::string, std::string>{{"cible", "original"}}));
    EXPECT_TRUE(fs::is_symlink("lien") && fs::is_symlink("interne"));
    EXPECT_TRUE(fs::is_empty("sub"));
    EXPECT_FALSE(fs::is_symlink("feuille") || fs::is_symlink("pendant"));
    EXPECT_EQ(lirefichier("feuille"), "neuf");
    EXPECT_EQ(lirefichier("pendant"), "neuf aussi");
}
#endif

#ifdef __linux__
INSTANTIATE_TEST_SUITE_P(Resolutions, Open,
                         ::testing::Values(resolution::noyau, resolution::parcours),
                         [](const auto& info) {
                             return info.param == resolution::noyau ? "Openat2" : "Walk";
                         });
#else
INSTANTIATE_TEST_SUITE_P(Resolutions, Open, ::testing::Values(resolution::parcours),
                         [](const auto&) { return "Walk"; });
#endif

} // namespace
