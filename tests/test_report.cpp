// The whole tool in its report modes: banner, usage and access errors, the listing, the totals.
// Each row runs the built binary in an empty folder, with the group file beside that folder,
// and compares the whole output and status; these modes must leave the folder empty.
#include "groupbuilder.h"
#include "runtool.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct casrapport {
    const char* nom;
    std::optional<std::string> archive; // written as ../g.grp; none: no such file
    std::vector<std::string> arguments;
    std::string sortie; // after the banner
    int status;
};

void PrintTo(const casrapport& c, std::ostream* os) {
    *os << c.nom;
}

class Report : public scratch_test<::testing::TestWithParam<casrapport>> {};

TEST_P(Report, PrintsExactlyThisAndWritesNothing) {
    const casrapport& c = GetParam();
    const fs::path travail = base / "w";
    fs::create_directory(travail);
    if (c.archive) {
        ecrirefichier(base / "g.grp", *c.archive);
    }
    const resultat r = lance(travail, c.arguments);
    EXPECT_EQ(r.sortie, banniere + c.sortie);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.erreurs, "");
    EXPECT_TRUE(contenu(travail).empty());
}

std::string ligne(const std::string& nom, const char* position, unsigned taille) {
    return "Fichier: " + nom + " \t Position: " + position + " Taille: " + std::to_string(taille) +
           " \n";
}

const std::string g = "../g.grp";

// Three members of 3, 0 and 5 bytes; the data starts at 2 + 4 x 22 = 90 = 0x5A.
const std::string troismembres = groupfile({{"a.txt", "abc"}, {"vide", ""}, {"c.bin", "12345"}});
const std::string listetrois =
    ligne("a.txt", "5A", 3) + ligne("vide", "5D", 0) + ligne("c.bin", "5D", 5) + total(3, 8);

INSTANTIATE_TEST_SUITE_P(
    CommandLine, Report,
    ::testing::Values(
        casrapport{"NoArguments", std::nullopt, {}, "Syntaxe : unsheaf fichier_group [/L]\n", 1},
        casrapport{"Unopenable",
                   std::nullopt,
                   {"../absent.grp"},
                   "Erreur d'acces au fichier ../absent.grp !!! \n",
                   1},
        casrapport{"ListsWithSlashL", troismembres, {g, "/L"}, listetrois, 0},
        casrapport{
            "IgnoresArgumentsAfterTheSecond", troismembres, {g, "/L", "x", "/L"}, listetrois, 0},
        casrapport{"LowerCaseIsNotTheSwitch", troismembres, {g, "/l"}, total(3, 8), 0},
        casrapport{"DashIsNotTheSwitch", troismembres, {g, "-L"}, total(3, 8), 0},
        casrapport{"EmptySecondArgument", troismembres, {g, ""}, total(3, 8), 0},
        casrapport{"CountZeroListed", std::string(2, '\0'), {g, "/L"}, total(0, 0), 0},
        casrapport{"CountZeroExtracted", std::string(2, '\0'), {g}, total(0, 0), 0}),
    [](const auto& info) { return std::string(info.param.nom); });

INSTANTIATE_TEST_SUITE_P(
    Sizing, Report,
    ::testing::Values(
        // P, sentinel, Q, R: the sentinel lowers the count while the position goes on, so R
        // is never reached.
        casrapport{"SentinelMidDirectoryEndsThePassEarly",
                   le16(4) + entree("P", 100) + entree(sentinelle, 110) + entree("Q", 130) +
                       entree("R", 170),
                   {g, "/L"},
                   ligne("P", "64", 10) + ligne("Q", "82", 40) + total(3, 50),
                   0},
        casrapport{"WrappedSizeAndTotal",
                   le16(3) + entree("A", 0x100) + entree("B", 0x80) + entree(sentinelle, 0x200),
                   {g, "/L"},
                   ligne("A", "100", 4294967168u) + ligne("B", "80", 384) + total(2, 256),
                   0},
        casrapport{"UpperCaseHexWithoutLeadingZeros",
                   le16(4) + entree("a", 16) + entree("b", 255) + entree("c", 0xABCDEF) +
                       entree(sentinelle, 0xABCDEF),
                   {g, "/L"},
                   ligne("a", "10", 239) + ligne("b", "FF", 0xABCDEF - 255) +
                       ligne("c", "ABCDEF", 0) + total(3, 0xABCDEF - 16),
                   0},
        casrapport{"TotalsWithoutListing",
                   le16(3) + entree("A", 0x100) + entree("B", 0x80) + entree(sentinelle, 0x200),
                   {g, "-L"},
                   total(2, 256),
                   0},
        // Without a sentinel the last member runs to the end of the file (46 bytes here), or
        // has no bytes at all when its offset is past the end.
        casrapport{"NoSentinelLastMemberRunsToTheEnd",
                   le16(2) + entree("a", 40) + entree("b", 44),
                   {g, "/L"},
                   ligne("a", "28", 4) + ligne("b", "2C", 2) + total(2, 6),
                   0},
        casrapport{"NoSentinelLastMemberPastTheEnd",
                   le16(2) + entree("a", 40) + entree("b", 4000),
                   {g, "/L"},
                   ligne("a", "28", 3960) + ligne("b", "FA0", 0) + total(2, 3960),
                   0},
        casrapport{"LowerCaseSentinelIsAMember",
                   le16(2) + entree("!sentinel!", 46) + entree(sentinelle, 46),
                   {g, "/L"},
                   ligne("!sentinel!", "2E", 0) + total(1, 0),
                   0}),
    [](const auto& info) { return std::string(info.param.nom); });

INSTANTIATE_TEST_SUITE_P(
    NameTokens, Report,
    ::testing::Values(
        casrapport{"PaddingAndTerminators",
                   le16(5) + entree("nul", 10) + entree("space", 20, ' ') +
                       entree("tab", 30, '\t') + entree("cr", 40, '\r') + entree(sentinelle, 50),
                   {g, "/L"},
                   ligne("nul", "A", 10) + ligne("space", "14", 10) + ligne("tab", "1E", 10) +
                       ligne("cr", "28", 10) + total(4, 40),
                   0},
        casrapport{"TwelveAndThirteenByteNames",
                   le16(3) + entree("ABCDEFGHIJKL", 10) + entree("ABCDEFGHIJKLM", 20) +
                       entree(sentinelle, 25),
                   {g, "/L"},
                   ligne("ABCDEFGHIJKL", "A", 10) + ligne("ABCDEFGHIJKLM", "14", 5) + total(2, 15),
                   0},
        // From 15 bytes on the offset is made of the name's own bytes: 'O' 'P' 'Q' 'R'.
        casrapport{"LongNameRunsOverTheOffset",
                   le16(2) + lettres(20) + '\0' + "x" + entree(sentinelle, 0x5251504F + 7),
                   {g, "/L"},
                   ligne(lettres(20), "5251504F", 7) + total(1, 7),
                   0},
        // The second entry's token starts at T+22, inside the first one; it is the last entry
        // and its offset lies past the end of the file.
        casrapport{"TokenOver63IsCutTo63AndOverlapsTheNext",
                   le16(2) + lettres(70) + '\0',
                   {g, "/L"},
                   ligne(lettres(63), "5251504F", 0xFBFBFBFCu) +
                       ligne(lettres(70).substr(22), "4E4D4C4B", 0) + total(2, 0xFBFBFBFCu),
                   0},
        casrapport{"LeadingWhitespaceShiftsTheEntry",
                   le16(3) + entree("a", 10) + "\r\n\t " + entree("b", 20) + entree(sentinelle, 26),
                   {g, "/L"},
                   ligne("a", "A", 10) + ligne("b", "14", 6) + total(2, 16),
                   0},
        // Token 0x00 'z' ends at T+2; its fields start at T+15, two bytes later than usual.
        casrapport{"NameFieldStartingWithNulIsEmptyAndShifted",
                   le16(2) + std::string("\0z", 2) + std::string(14, '\0') + le32(0x30) +
                       std::string(4, '\0') + entree(sentinelle, 0x38),
                   {g, "/L"},
                   ligne("", "30", 8) + total(1, 8),
                   0}),
    [](const auto& info) { return std::string(info.param.nom); });

INSTANTIATE_TEST_SUITE_P(
    Damaged, Report,
    ::testing::Values(
        casrapport{
            "EmptyFile", std::string(), {g, "/L"}, "Erreur d'acces au fichier ../g.grp !!! \n", 1},
        casrapport{"CutInsideTheCount",
                   std::string(1, '\1'),
                   {g},
                   "Erreur d'acces au fichier ../g.grp !!! \n",
                   1},
        casrapport{"CutInsideTheDirectory",
                   (le16(2) + entree("a", 46) + entree(sentinelle, 46)).substr(0, 40),
                   {g, "/L"},
                   "Erreur d'acces au fichier ../g.grp !!! \n",
                   1},
        casrapport{"CountBeyondTheEntries",
                   le16(3) + entree("a", 46) + entree(sentinelle, 46),
                   {g},
                   "Erreur d'acces au fichier ../g.grp !!! \n",
                   1}),
    [](const auto& info) { return std::string(info.param.nom); });

} // namespace
