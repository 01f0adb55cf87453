// The default mode: every member written into the current folder, byte for byte, and every
// refusal or failure reported. Each case compares the whole output, the status and every file
// left in the folder.
#include "groupbuilder.h"
#include "runtool.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using fichiers = std::map<std::string, std::string>;

std::string refuse(const std::string& nom) {
    return "Erreur d'ecriture du fichier " + nom + " !!!\n";
}

// The output of a clean run over a well-formed archive of these members.
std::string attendu(const std::vector<membre>& membres) {
    return rapportmembres(membres, extrait);
}

class Extract : public scratch_work_test<> {
  protected:
    resultat extrais(const std::string& archive, std::uint64_t limite = 0) {
        ecrirefichier(base / "g.grp", archive);
        resultat r = lance(travail, {"../g.grp"}, limite);
        EXPECT_EQ(r.erreurs, "");
        EXPECT_EQ(r.status, 0);
        return r;
    }
};

struct casextraction {
    const char* nom;
    std::string archive;
    std::string sortie; // after the banner
    fichiers resultat;
};

void PrintTo(const casextraction& c, std::ostream* os) {
    *os << c.nom;
}

class ExtractRows : public Extract, public ::testing::WithParamInterface<casextraction> {};

TEST_P(ExtractRows, WritesExactlyThese) {
    const casextraction& c = GetParam();
    fs::create_directory(travail / "sub");
    const resultat r = extrais(c.archive);
    EXPECT_EQ(r.sortie, banniere + c.sortie);
    EXPECT_EQ(contenu(travail), c.resultat);
}

const std::string gros = aleatoire(3 << 20, 1);

INSTANTIATE_TEST_SUITE_P(
    Members, ExtractRows,
    ::testing::Values(
        casextraction{
            "SizesZeroOneAndMegabytes",
            groupfile({{"vide", ""}, {"un", "x"}, {"gros.bin", gros}, {"ABCDEFGHIJKL", "end"}}),
            attendu({{"vide", ""}, {"un", "x"}, {"gros.bin", gros}, {"ABCDEFGHIJKL", "end"}}),
            {{"vide", ""}, {"un", "x"}, {"gros.bin", gros}, {"ABCDEFGHIJKL", "end"}}},
        casextraction{"HighByteNamesUsedAsBytes",
                      groupfile({{"\xE9t\xE9.txt", "summer"}}),
                      attendu({{"\xE9t\xE9.txt", "summer"}}),
                      {{"\xE9t\xE9.txt", "summer"}}},
        casextraction{"DuplicateNamesLaterWins",
                      groupfile({{"x", "first"}, {"x", "second"}}),
                      attendu({{"x", "first"}, {"x", "second"}}),
                      {{"x", "second"}}},
        casextraction{"SentinelMidDirectory",
                      le16(4) + entree("P", 90) + entree(sentinelle, 92) + entree("Q", 92) +
                          entree("R", 95) + "ppqqqrr",
                      extrait("P", 90, 2) + extrait("Q", 92, 3) + total(3, 5),
                      {{"P", "pp"}, {"Q", "qqq"}}},
        casextraction{"DataPastTheEndIsNotInvented",
                      le16(2) + entree("court", 46) + entree(sentinelle, 146) + "0123456789",
                      extrait("court", 46, 100) + tronque("court", 10, 100) + total(1, 100),
                      {{"court", "0123456789"}}},
        casextraction{"ClaimedGigabytesFromATinyFile",
                      le16(2) + entree("enorme", 46) + entree(sentinelle, 0xFFFFFFF0u) + "abc",
                      extrait("enorme", 46, 0xFFFFFFC2u) + tronque("enorme", 3, 4294967234u) +
                          total(1, 0xFFFFFFC2u),
                      {{"enorme", "abc"}}},
        casextraction{"WrappedSizeRefusedLaterMembersWritten",
                      le16(3) + entree("A", 70) + entree("B", 68) + entree(sentinelle, 70) + "bb",
                      refuse("A") + extrait("B", 68, 2) + total(2, 0),
                      {{"B", "bb"}}},
        // unsheaf writes each whole, as it always has; sheaf refuses them.
        casextraction{"MembersWhoseBytesOverlapEachWrittenWhole",
                      le16(5) + entree("a", 112) + entree("w1", 120) + entree("b", 112) +
                          entree("w2", 120) + entree(sentinelle, 120) + "12345678",
                      extrait("a", 112, 8) + refuse("w1") + extrait("b", 112, 8) +
                          extrait("w2", 120, 0) + total(4, 8),
                      {{"a", "12345678"}, {"b", "12345678"}, {"w2", ""}}},
        casextraction{"NoSentinelLastRunsToTheEnd",
                      le16(2) + entree("a", 46) + entree("b", 48) + "aabbb",
                      extrait("a", 46, 2) + extrait("b", 48, 3) + total(2, 5),
                      {{"a", "aa"}, {"b", "bbb"}}},
        casextraction{
            "RefusedNamesThenTheRest",
            groupfile({{"/abs", "1"}, {"../up", "2"}, {"a/../b", "3"}, {"..", "4"}, {"ok", "5"}}),
            refuse("/abs") + refuse("../up") + refuse("a/../b") + refuse("..") +
                extrait("ok", 2 + 22 * 6 + 4, 1) + total(5, 5),
            {{"ok", "5"}}},
        casextraction{"NamesThatCannotBeCreated",
                      groupfile({{"nosub/f", "1"}, {".", "2"}, {"ok", "3"}}),
                      refuse("nosub/f") + refuse(".") + extrait("ok", 2 + 22 * 4 + 2, 1) +
                          total(3, 3),
                      {{"ok", "3"}}}),
    [](const auto& info) { return std::string(info.param.nom); });

// Names that Windows takes for a device or would store altered; the sub folder exists.
const std::vector<membre> windowsnames{{"NUL", "1"},    {"aux.txt", "2"},   {"CON", "3"},
                                       {"trail.", "4"}, {"f.txt:ads", "5"}, {"sub/com1.dat", "6"},
                                       {"a<b|c", "7"},  {"ok", "8"}};

std::string windowsrefus = [] {
    std::string lignes;
    for (std::size_t i = 0; i + 1 < windowsnames.size(); ++i) {
        lignes += refuse(windowsnames[i].nom);
    }
    return lignes + extrait("ok", 2 + 22 * 9 + 7, 1) + total(8, 8);
}();

#ifndef _WIN32
fichiers fichiersde(const std::vector<membre>& membres) {
    fichiers f;
    for (const membre& m : membres) {
        f[m.nom] = m.donnees;
    }
    return f;
}
#endif

// Backslashes and drives mean something only on Windows; elsewhere such names are plain
// file names in the current folder.
#ifdef _WIN32
INSTANTIATE_TEST_SUITE_P(
    WindowsNames, ExtractRows,
    ::testing::Values(
        casextraction{"DrivesRootsAndBackslashesRefused",
                      groupfile({{"C:x", "1"},
                                 {"C:\\x", "2"},
                                 {"\\x", "3"},
                                 {"..\\x", "4"},
                                 {"a\\..\\..\\x", "5"},
                                 {"\\\\srv\\sh", "6"},
                                 {"//srv/sh", "7"},
                                 {"ok", "8"}}),
                      refuse("C:x") + refuse("C:\\x") + refuse("\\x") + refuse("..\\x") +
                          refuse("a\\..\\..\\x") + refuse("\\\\srv\\sh") + refuse("//srv/sh") +
                          extrait("ok", 2 + 22 * 9 + 7, 1) + total(8, 8),
                      {{"ok", "8"}}},
        // Devices, names the system would store under
        // another name, and characters it refuses.
        casextraction{
            "DevicesAndAlteredNamesRefused", groupfile(windowsnames), windowsrefus, {{"ok", "8"}}}),
    [](const auto& info) { return std::string(info.param.nom); });
#else
INSTANTIATE_TEST_SUITE_P(
    PosixNames, ExtractRows,
    ::testing::Values(casextraction{"BackslashesAreOrdinaryBytes",
                                    groupfile({{"..\\x", "1"}, {"C:\\x", "2"}}),
                                    attendu({{"..\\x", "1"}, {"C:\\x", "2"}}),
                                    {{"..\\x", "1"}, {"C:\\x", "2"}}},
                      casextraction{"WindowsDevicesAreOrdinaryNames", groupfile(windowsnames),
                                    attendu(windowsnames), fichiersde(windowsnames)}),
    [](const auto& info) { return std::string(info.param.nom); });
#endif

TEST_F(Extract, RefusedNamesWriteNothingOutside) {
    extrais(groupfile({{"../up", "2"}, {"a/../../b", "3"}, {"/tmp/unshf-q", "1"}}));
    EXPECT_FALSE(fs::exists(base / "up"));
    EXPECT_FALSE(fs::exists(base / "b"));
    EXPECT_FALSE(fs::exists("/tmp/unshf-q"));
}

TEST_F(Extract, ReplacesAnExistingFileAndLandsInAnExistingSubfolder) {
    ecrirefichier(travail / "a", std::string(5000, 'o'));
    fs::create_directory(travail / "sub");
    const resultat r = extrais(groupfile({{"a", "new"}, {"sub/f", "in"}}));
    EXPECT_EQ(r.sortie, banniere + attendu({{"a", "new"}, {"sub/f", "in"}}));
    EXPECT_EQ(contenu(travail), (fichiers{{"a", "new"}, {"sub/f", "in"}}));
}

TEST_F(Extract, AMemberNamedLikeTheArchiveIsRefused) {
    const std::string archive =
        groupfile({{"self.grp", "xx"}, {"./self.grp", "yy"}, {"hardlink", "hh"}, {"autre", "zz"}});
    ecrirefichier(travail / "self.grp", archive);
    fs::create_hard_link(travail / "self.grp", travail / "hardlink");
    const resultat r = lance(travail, {"self.grp"});
    EXPECT_EQ(r.sortie, banniere + refuse("self.grp") + refuse("./self.grp") + refuse("hardlink") +
                            extrait("autre", 2 + 22 * 5 + 6, 2) + total(4, 8));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(contenu(travail),
              (fichiers{{"self.grp", archive}, {"hardlink", archive}, {"autre", "zz"}}));
}

#ifndef _WIN32
TEST_F(Extract, AFailedWriteIsReportedAndLeavesNoFile) {
    const std::string mega = aleatoire(1 << 20, 2);
    const std::vector<membre> membres{{"avant", "a"}, {"mega", mega}, {"apres", "z"}};
    const resultat r = extrais(groupfile(membres), 64 * 1024);
    const std::uint32_t debut = 2 + 22 * 4;
    EXPECT_EQ(r.sortie, banniere + extrait("avant", debut, 1) +
                            extrait("mega", debut + 1, 1 << 20) + refuse("mega") +
                            extrait("apres", debut + 1 + (1 << 20), 1) + total(3, (1 << 20) + 2));
    EXPECT_EQ(contenu(travail), (fichiers{{"avant", "a"}, {"apres", "z"}}));
}

TEST_F(Extract, ASymlinkIsReplacedAndItsTargetLeftAlone) {
    ecrirefichier(base / "cible", "original");
    fs::create_symlink(base / "cible", travail / "lien");
    fs::create_symlink(base / "absente", travail / "pendant");
    const resultat r = extrais(groupfile({{"lien", "new"}, {"pendant", "dangling"}}));
    EXPECT_EQ(r.sortie, banniere + attendu({{"lien", "new"}, {"pendant", "dangling"}}));
    EXPECT_EQ(lirefichier(base / "cible"), "original");
    EXPECT_FALSE(fs::exists(base / "absente"));
    EXPECT_FALSE(fs::is_symlink(travail / "lien"));
    EXPECT_EQ(contenu(travail), (fichiers{{"lien", "new"}, {"pendant", "dangling"}}));
}

// A link to a folder, outside the current one or inside it, is never a way in.
TEST_F(Extract, ALinkOnTheWayRefusesTheMember) {
    fs::create_directory(base / "dehors");
    fs::create_directory(travail / "sub");
    fs::create_directory_symlink("../dehors", travail / "lnk");
    fs::create_directory_symlink("sub", travail / "interne");
    const resultat r =
        extrais(groupfile({{"lnk/pwn.txt", "evil"}, {"interne/f", "in"}, {"sub/f", "ok"}}));
    EXPECT_EQ(r.sortie, banniere + refuse("lnk/pwn.txt") + refuse("interne/f") +
                            extrait("sub/f", 2 + 22 * 4 + 6, 2) + total(3, 8));
    EXPECT_TRUE(fs::is_empty(base / "dehors"));
    EXPECT_TRUE(fs::is_symlink(travail / "lnk") && fs::is_symlink(travail / "interne"));
    EXPECT_EQ(contenu(travail), (fichiers{{"sub/f", "ok"}}));
}

// Members larger than all the memory the tool may have come out whole.
TEST_F(Extract, MembersLargerThanTheAddressSpace) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers reserve far more address space than the cap";
#endif
    const std::string m1 = aleatoire(96 << 20, 3);
    const std::string m2 = aleatoire(96 << 20, 4);
    const std::vector<membre> membres{{"m1", m1}, {"m2", m2}};
    ecrirefichier(base / "g.grp", groupfile(membres));
    const resultat r = lance(travail, {"../g.grp"}, 0, 64 << 20);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.sortie, banniere + attendu(membres));
    EXPECT_TRUE(contenu(travail) == (fichiers{{"m1", m1}, {"m2", m2}}));
}

// On a terminal a name's control bytes show as '?'; to a file they are the name's own bytes,
// and the file is created under the name as it stands.
TEST_F(Extract, ControlBytesInNamesShowAsQuestionMarksOnATerminal) {
    const std::string rouge = "\x1b[31mRED\x07";
    const std::string affiche = "?[31mRED?";
    const std::string archive = le16(4) + entree(rouge, 90) +
                                entree("\x7f"
                                       "del/x",
                                       92) +
                                entree("c\x01", 92) + entree(sentinelle, 200) + "rr";
    ecrirefichier(base / "g.grp", archive);
    const std::string liste = "Fichier: " + affiche + " \t Position: 5A Taille: 2 \n" +
                              "Fichier: ?del/x \t Position: 5C Taille: 0 \n" +
                              "Fichier: c? \t Position: 5C Taille: 108 \n" + total(3, 110);
    const std::string vraie = "Fichier: " + rouge + " \t Position: 5A Taille: 2 \n" +
                              "Fichier: \x7f"
                              "del/x \t Position: 5C Taille: 0 \n" +
                              "Fichier: c\x01 \t Position: 5C Taille: 108 \n" + total(3, 110);
    EXPECT_EQ(lanceterminal(travail, {"../g.grp", "/L"}).sortie, banniere + liste);
    EXPECT_EQ(lance(travail, {"../g.grp", "/L"}).sortie, banniere + vraie);

    const resultat r = lanceterminal(travail, {"../g.grp"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.sortie, banniere + extrait(affiche, 90, 2) + refuse("?del/x") +
                            extrait("c?", 92, 108) + tronque("c?", 0, 108) + total(3, 110));
    EXPECT_EQ(contenu(travail), (fichiers{{rouge, "rr"}, {"c\x01", ""}}));
}
#endif

} // namespace
