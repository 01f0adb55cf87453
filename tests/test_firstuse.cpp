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

using file_map = std::map<std::string, std::string>;

// The one line of usage under an unknown option.
const char* const short_usage =
    "Syntaxe : sheaf [-c|-u|-d|-t|-x|--check] [option]... archive [nom]... (sheaf --help)\n";

// Archives sit in the work folder itself here, beside the files to pack, so files_in(work) takes
// them in and a change to an archive counts as a change to the folder.
class FirstUse : public scratch_work_test<> {
  protected:
    // Gives the run back unjudged and leaves status, output and errors to the tests, since a
    // refusal with status 1 is as much an expected end as a success.
    run_result sheaf(const std::vector<std::string>& arguments) {
        run_options options;
        options.program = tool::sheaf;
        return run_tool(work, arguments, options);
    }
};

// *.MAP matches the first name alone, and the second too once case is ignored; ? and [ab] match
// the last two. The contents all differ, so bytes sent to standard output tell which members were
// taken.
const std::vector<member> five_members{
    {"E1M1.MAP", "map1"}, {"e1m2.map", "map2"}, {"LIS.TXT", "txt"}, {"a", "1"}, {"b", "22"}};

TEST_F(FirstUse, WithoutAModeAnArchiveAlreadyThereIsKept) {
    write_file(work / "copy.grp", archive_bytes(five_members));
    write_file(work / "hello.txt", "hello");
    const run_result r = sheaf({"copy.grp", "hello.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.errors,
              "L'archive copy.grp existe deja : -c pour la remplacer, -u pour y ajouter !!!\n");
    EXPECT_EQ(read_file(work / "copy.grp"), archive_bytes(five_members));
    // Without an archive there, packing is still the default.
    const run_result n = sheaf({"new.grp", "hello.txt"});
    EXPECT_EQ(n.status, 0);
    EXPECT_EQ(read_file(work / "new.grp"), archive_bytes({{"hello.txt", "hello"}}));
}

// Cut inside a member's data: every mode says so, and none ends as if all were well.
TEST_F(FirstUse, AnArchiveCutInItsDataIsNotHealthy) {
    const std::vector<member> members{{"a", "aaaa"}, {"b", "bbbbbbbbbb"}, {"c", "cc"}};
    const std::string complete = archive_bytes(members);
    // The directory takes 2 + 22 * 4 = 90 bytes, so a lies at 90, b at 94, c at 104 and the end is
    // 106. Cutting 8 bytes leaves 98: all of a, 4 bytes of b and none of c.
    const std::size_t cut = complete.size() - 2 - 6; // inside b: 4 of its 10 bytes
    write_file(work / "c.grp", complete.substr(0, cut));

    // The listing still prints every line, as the directory is whole; the status of 1 and the
    // error lines are what tell of the missing data. The positions are in hex: 5E is 94 and 68 is
    // 104.
    const run_result t = sheaf({"-tv", "c.grp"});
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.output, "         4  0000005A  a\n"
                        "        10  0000005E  b\n"
                        "         2  00000068  c\n");
    EXPECT_EQ(t.errors, "Fichier b tronque : 4 octets sur 10 !!!\n"
                        "Fichier c tronque : 0 octets sur 2 !!!\n");

    fs::create_directory(work / "out");
    // With -v only the member written whole is named on standard output; b and c are told on the
    // error stream instead.
    const run_result x = sheaf({"-xv", "-C", "out", "c.grp"});
    EXPECT_EQ(x.status, 1);
    EXPECT_EQ(x.output, "a\n");
    EXPECT_EQ(x.errors, truncation_line("b", 4, 10) + truncation_line("c", 0, 2));

    // --check reports on standard output, with positions in decimal: b runs from 94 to 104 in a
    // file of 98 bytes. Only this line is searched for, so other findings may stand beside it.
    const run_result k = sheaf({"--check", "c.grp"});
    EXPECT_EQ(k.status, 1);
    EXPECT_NE(k.output.find("\"b\" a l'octet 38 : donnees de l'octet 94 a l'octet 104 : finit "
                            "apres la fin du fichier (98 octets)\n"),
              std::string::npos)
        << k.output;
}

// No status or output in a row: every one ends with status 1 and an empty output, which the test
// checks for all of them.
struct message_case {
    const char* name;
    std::vector<std::string> arguments;
    std::string errors;
};

void PrintTo(const message_case& c, std::ostream* os) {
    *os << c.name;
}

class Messages : public FirstUse, public ::testing::WithParamInterface<message_case> {};

// Every refusal says why, and changes nothing.
TEST_P(Messages, SayWhyAndChangeNothing) {
    write_file(work / "a.grp", archive_bytes(five_members));
    // A snapshot with the archive in it, so a changed byte in a.grp, a new archive or a leftover
    // temporary file fails the row.
    const file_map before = files_in(work);
    const run_result r = sheaf(GetParam().arguments);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.errors, GetParam().errors);
    EXPECT_TRUE(files_in(work) == before);
}

// How much usage follows depends on the refusal. An option word that is unknown, ambiguous or
// given a value it does not take ends with the single line of short_usage. A missing mode, value,
// archive or list of files, a second archive, or an option out of its mode brings the whole of
// sheaf_usage. Trouble with an archive, a folder or a member brings none. In -ft the t is taken as
// the value of -f, so no mode is left; --ex begins both --extract and --exclude, so both are
// offered.
INSTANTIATE_TEST_SUITE_P(
    FirstUse, Messages,
    ::testing::Values(
        message_case{"ListMissing",
                     {"-t", "missing.grp"},
                     "Erreur d'acces au fichier missing.grp : fichier introuvable !!!\n"},
        message_case{"CheckMissing",
                     {"--check", "missing.grp"},
                     "Erreur d'acces au fichier missing.grp : fichier introuvable !!!\n"},
        message_case{"UpdateMissing",
                     {"-u", "missing.grp", "a.grp"},
                     "Erreur d'acces au fichier missing.grp : fichier introuvable (-c en cree une) "
                     "!!!\n"},
        message_case{"NoFilesToPack",
                     {"-u", "a.grp"},
                     "Il manque les fichiers a packer !!!\n" + std::string(sheaf_usage)},
        message_case{"PatternMatchingNothing",
                     {"-x", "a.grp", "*.WAD"},
                     "Membre absent de l'archive : *.WAD !!!\n"},
        message_case{"ExcludeGoesWithChoosingModes",
                     {"--exclude=a", "a.grp", "b"},
                     "L'option --exclude ne va pas avec ce mode !!!\n" + std::string(sheaf_usage)},
        // Two options out of their mode: the one told is the first of the options' table,
        // wherever each stands on the command line.
        message_case{"OutOfModeInTheOptionsOrder",
                     {"-c", "-C", "d", "--exclude=a", "a.grp", "b"},
                     "L'option --exclude ne va pas avec ce mode !!!\n" + std::string(sheaf_usage)},
        // Each name that chooses nothing, in the order given; case counts without
        // --ignore-case.
        message_case{
            "EachNameChoosingNothing",
            {"-t", "--ignore-case", "a.grp", "zz", "*.WAD"},
            "Membre absent de l'archive : zz !!!\nMembre absent de l'archive : *.WAD !!!\n"},
        message_case{
            "NameInAnotherCase", {"-t", "a.grp", "A"}, "Membre absent de l'archive : A !!!\n"},
        // A word that is no option: which one, the option meant, and one line of usage.
        message_case{"MisspeltLongOption",
                     {"--lsit", "a.grp"},
                     "Option inconnue : --lsit (--list ?) !!!\n" + std::string(short_usage)},
        message_case{"MisspeltAfterTheArchive",
                     {"a.grp", "--exlcude=*.MAP", "-t"},
                     "Option inconnue : --exlcude=*.MAP (--exclude ?) !!!\n" +
                         std::string(short_usage)},
        message_case{"AmbiguousBeginning",
                     {"--ex", "a.grp"},
                     "Option ambigue : --ex (--extract ou --exclude ?) !!!\n" +
                         std::string(short_usage)},
        message_case{"FarFromEveryOption",
                     {"--gzip", "a.grp"},
                     "Option inconnue : --gzip !!!\n" + std::string(short_usage)},
        message_case{"AValueNotTakenAfterTheArchive",
                     {"a.grp", "--check=1"},
                     "L'option --check ne prend pas de valeur : --check=1 !!!\n" +
                         std::string(short_usage)},
        message_case{"ShortLetterInAGroup",
                     {"-tzv", "a.grp"},
                     "Option inconnue : -z !!!\n" + std::string(short_usage)},
        message_case{"MissingLongValueAfterTheArchive",
                     {"a.grp", "--directory"},
                     "Valeur manquante pour l'option --directory !!!\n" + std::string(sheaf_usage)},
        // No mode and no file, on an archive there: reading it is offered too.
        message_case{"NoModeNoFileOnAnArchive",
                     {"a.grp"},
                     "L'archive a.grp existe deja : -t pour la lister, -x pour l'extraire, -c pour "
                     "la remplacer, -u pour y ajouter !!!\n"},
        message_case{"NoModeNoFileNoArchive",
                     {"new.grp"},
                     "Il manque les fichiers a packer !!!\n" + std::string(sheaf_usage)},
        message_case{"CreateNoFileOnAnArchive",
                     {"-c", "a.grp"},
                     "Il manque les fichiers a packer !!!\n" + std::string(sheaf_usage)},
        message_case{"TwoArchivesByF",
                     {"-f", "a.grp", "-tf", "b.grp"},
                     "Une seule archive a la fois : a.grp et b.grp !!!\n" +
                         std::string(sheaf_usage)},
        // Refused before any file is looked at: the folder for the archive is not there.
        message_case{"NoFolderForTheArchive",
                     {"nodir/x.grp", "missing"},
                     "Erreur d'ecriture du fichier nodir/x.grp : son dossier n'existe pas !!!\n"},
        message_case{"CreateWithNoFolderForTheArchive",
                     {"-c", "nodir/x.grp", "a.grp"},
                     "Erreur d'ecriture du fichier nodir/x.grp : son dossier n'existe pas !!!\n"},
        // With -f the letter after it is the archive's name: a mode is what says it was meant.
        message_case{"FWithoutAMode",
                     {"-ft", "a.grp"},
                     "L'option -f demande un mode : -c, -u, -d, -t, -x ou --check !!!\n" +
                         std::string(sheaf_usage)},
        message_case{"FWithoutAModeAndFiles",
                     {"-f", "new.grp", "a.grp"},
                     "L'option -f demande un mode : -c, -u, -d, -t, -x ou --check !!!\n" +
                         std::string(sheaf_usage)},
        message_case{"NoArchive",
                     {"-t"},
                     "Syntaxe incomplete : archive manquante !!!\n" + std::string(sheaf_usage)},
        message_case{"NoArgumentAtAll",
                     {},
                     "Syntaxe incomplete : archive manquante !!!\n" + std::string(sheaf_usage)},
        message_case{"OverwriteGoesWithCreating",
                     {"-u", "--overwrite", "a.grp", "a.grp"},
                     "L'option --overwrite ne va pas avec ce mode !!!\n" +
                         std::string(sheaf_usage)},
        message_case{"FWithoutAnArchive",
                     {"a.grp", "-tf"},
                     "Valeur manquante pour l'option -f !!!\n" + std::string(sheaf_usage)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FirstUse, HelpIsDashHAndTheUsageLinesLineUp) {
    const run_result h = sheaf({"-h"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.output, sheaf({"--help"}).output);
    EXPECT_NE(h.output.find(sheaf_usage), std::string::npos);
    const std::string usage = sheaf_usage;
    // Each line of the usage must have the word sheaf at column 10, as wide as the label "Syntaxe
    // : ", so that the commands stand under one another. Each line, the last included, has to end
    // with a newline, as start moves to the character after it.
    for (std::size_t start = 0; start < usage.size();) {
        const std::size_t end = usage.find('\n', start);
        EXPECT_EQ(usage.compare(start + 10, 6, "sheaf "), 0) << usage.substr(start, end - start);
        start = end + 1;
    }
}

// A new archive whose folder is missing, or is a file, is refused when the change starts, not
// once every file has been added.
TEST_F(FirstUse, EditOfAPathWithNoFolderFailsAtOnce) {
    write_file(work / "file", "x");
    // Two ways of having no folder: nodir does not exist, the usual ENOENT, and file is there but
    // is no folder, the usual ENOTDIR. The check below takes either code for either path.
    for (const fs::path& path : {work / "nodir" / "x.grp", work / "file" / "x.grp"}) {
        sheaf_writer* w = nullptr;
        // Cleared first so that a value left by an earlier call cannot pass for the one sheaf_edit
        // has to leave with SHEAF_ESYSTEM.
        errno = 0;
        EXPECT_EQ(sheaf_edit(path.string().c_str(), SHEAF_CREATE, &w), SHEAF_ESYSTEM) << path;
        EXPECT_TRUE(errno == ENOENT || errno == ENOTDIR) << path << ": " << errno;
        EXPECT_EQ(w, nullptr);
    }
    // The counterpart: where the folder exists the same call succeeds, and a writer discarded
    // without a commit leaves no file under the archive's name.
    sheaf_writer* w = nullptr;
    ASSERT_EQ(sheaf_edit((work / "x.grp").string().c_str(), SHEAF_CREATE, &w), SHEAF_OK);
    sheaf_discard(w);
    EXPECT_FALSE(fs::exists(work / "x.grp"));
}

// Binary mode keeps the line ends as stored. A file that cannot be opened gives an empty string,
// which the checks on the headings and on the number of calls then turn into a failure.
std::string read_source_file(const char* path) {
    std::ifstream f(fs::path(SHEAF_SOURCE_DIR) / path, std::ios::binary);
    std::ostringstream files_in;
    files_in << f.rdbuf();
    return files_in.str();
}

const char* const identifier_chars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";

// Whether text holds word as a whole word, followed by one of after ("" for anything that is
// not part of a word).
bool names_in(const std::string& text, const std::string& word, const std::string& after) {
    // Every occurrence is tried, moving on by one character, because the first may sit inside a
    // longer word. Looking for name in "filename; name;", the first hit is rejected for the e
    // before it and the second is accepted.
    for (std::size_t i = text.find(word); i != std::string::npos; i = text.find(word, i + 1)) {
        const bool before = i == 0 || std::strchr(identifier_chars, text[i - 1]) == nullptr;
        // At the end of the text a space stands in for the next character, so a word closing the
        // text counts as whole, but not as followed by one of the marks asked for.
        const char next_char = i + word.size() < text.size() ? text[i + word.size()] : ' ';
        const bool followed = after.empty() ? std::strchr(identifier_chars, next_char) == nullptr
                                            : after.find(next_char) != std::string::npos;
        if (before && followed) {
            return true;
        }
    }
    return false;
}

// The words of the header that man 3 libsheaf must show: every call in its synopsis, every
// structure with its fields, every status and flag.
TEST(LibraryPage, ShowsEveryCallStructureAndConstantOfTheHeader) {
    const std::string header = read_source_file("include/sheaf.h");
    const std::string page = read_source_file("doc/libsheaf.3");
    const std::size_t start = page.find(".SH SYNOPSIS");
    const std::size_t structures = page.find(".SS Structures");
    const std::size_t end = page.find(".SH DESCRIPTION");
    // The order of the headings is checked before the lengths are taken, as both are unsigned
    // subtractions. Calls are then looked for in the first part alone and fields in the second, so
    // a mention elsewhere in the page does not count.
    ASSERT_TRUE(start < structures && structures < end);
    const std::string synopsis = page.substr(start, structures - start);
    const std::string fields = page.substr(structures, end - structures);

    std::size_t calls = 0;
    for (std::size_t i = header.find("SHEAF_API "); i != std::string::npos;
         i = header.find("SHEAF_API ", i + 1)) {
        // Whichever of ( and ; comes first decides: a parenthesis means a function. Its name is
        // the run of identifier characters just before, so text such as "SHEAF_API int
        // sheaf_commit(" gives sheaf_commit.
        const std::size_t parenthesis = header.find_first_of("(;", i);
        if (parenthesis == std::string::npos || header[parenthesis] != '(') {
            continue;
        }
        const std::size_t name = header.find_last_not_of(identifier_chars, parenthesis - 1) + 1;
        const std::string call = header.substr(name, parenthesis - name);
        if (call.rfind("sheaf_", 0) != 0) {
            continue; // the macro's own definitions
        }
        EXPECT_NE(synopsis.find(call + "("), std::string::npos) << call;
        ++calls;
    }
    // A floor, so that a scan that no longer recognises the header fails instead of passing with
    // nothing compared.
    EXPECT_GE(calls, 30u);

    // Each field, comments left out, as "name;" or "name," in the structures shown.
    std::string code;
    for (std::size_t i = 0; i < header.size();) {
        const std::size_t comment_start = header.find("/*", i);
        code += header.substr(i, comment_start - i);
        i = comment_start == std::string::npos ? header.size()
                                               : header.find("*/", comment_start) + 2;
    }
    std::size_t structs = 0;
    for (std::size_t i = code.find("typedef struct "); i != std::string::npos;
         i = code.find("typedef struct ", i + 1)) {
        const std::size_t name_start = i + std::strlen("typedef struct ");
        const std::string name = code.substr(
            name_start, code.find_first_not_of(identifier_chars, name_start) - name_start);
        // An opaque type has its ; before any brace. Otherwise the body runs to the first closing
        // brace, so a structure defined inside another would be cut short: the header's structures
        // have to stay flat.
        const std::size_t brace = code.find_first_of("{;", name_start);
        if (code[brace] != '{') {
            continue; // an opaque handle
        }
        ++structs;
        EXPECT_NE(fields.find("} " + name + ";"), std::string::npos) << name;
        const std::string body = code.substr(brace + 1, code.find('}', brace) - brace - 1);
        // Each ; or , ends a field, and the identifier just before it is the field's name: "const
        // char *name, *text;" gives name and text. Types are not compared, only that the page's
        // structures hold the name followed by one of the two marks.
        for (std::size_t j = body.find_first_of(";,"); j != std::string::npos;
             j = body.find_first_of(";,", j + 1)) {
            const std::size_t end = body.find_last_not_of(" \n", j - 1) + 1;
            const std::size_t start = body.find_last_not_of(identifier_chars, end - 1) + 1;
            const std::string field = body.substr(start, end - start);
            EXPECT_TRUE(names_in(fields, field, ";,")) << name << "." << field;
        }
    }
    // An exact count, unlike the floor for the calls: adding a structure to the header or taking
    // one out means changing this number too.
    EXPECT_EQ(structs, 7u);
    for (const char* function : {"sheaf_event_fn", "sheaf_finding_fn"}) {
        EXPECT_NE(fields.find(std::string("(*") + function + ")"), std::string::npos) << function;
    }

    // Statuses and flags by name, the limits, and what they are (SHEAF_CREATE, SHEAF_EXCLUSIVE).
    const std::set<std::string> flag_names{"SHEAF_OK",          "SHEAF_CREATE",
                                           "SHEAF_EXCLUSIVE",   "SHEAF_NO_WAIT",
                                           "SHEAF_DEREFERENCE", "SHEAF_KEEP",
                                           "SHEAF_IN_PLACE",    "SHEAF_TO_FD",
                                           "SHEAF_NAME_MAX",    "SHEAF_MATCH_IGNORE_CASE",
                                           "SHEAF_MEMBERS_MAX"};
    std::set<std::string> constants;
    for (std::size_t i = code.find("SHEAF_"); i != std::string::npos;
         i = code.find("SHEAF_", i + 1)) {
        const std::string name = code.substr(i, code.find_first_not_of(identifier_chars, i) - i);
        // A status is SHEAF_E and more letters with no further underscore: SHEAF_ENOTGROUP passes,
        // SHEAF_KIND_NOT_GROUP does not. Any other constant is looked for only if flag_names lists
        // it, so a new flag has to be added there to be checked.
        const bool is_status =
            name.size() > 7 && name[6] == 'E' && name.find('_', 6) == std::string::npos;
        if (is_status || flag_names.count(name) > 0) {
            constants.insert(name);
        }
    }
    EXPECT_GT(constants.size(), 20u);
    for (const std::string& name : constants) {
        EXPECT_TRUE(names_in(page, name, "")) << name;
    }
}

// Every option is in the list of options of the help, --version and -v among them.
TEST_F(FirstUse, HelpListsEveryOptionAmongTheOptions) {
    const std::string help = sheaf({"--help"}).output;
    // The list opens with a blank line followed by an option at two spaces and ends at the next
    // blank line. The search for that end starts at start + 2, past the opening blank line, which
    // it would otherwise find at once and leave the list empty. The text kept begins with those
    // newlines, so the first option has one before its indent like the rest.
    const std::size_t start = help.find("\n\n  -");
    ASSERT_NE(start, std::string::npos) << help;
    const std::string list = help.substr(start, help.find("\n\n", start + 2) - start);
    // Options with no short letter have four more spaces in its place, which keeps the long names
    // in one column; the indent is part of what is compared.
    for (const char* option : {"-c, --create",         "-u, --update",     "-d, --delete",
                               "-T, --files-from=",    "-t, --list",       "-x, --extract",
                               "-f, --file=",          "-C, --directory=", "-O, --to-stdout",
                               "-k, --keep-old-files", "    --check",      "    --no-wait",
                               "    --dereference",    "    --exclude=",   "    --ignore-case",
                               "    --overwrite",      "    --name=",      "-v, --verbose",
                               "-h, --help",           "    --version"}) {
        EXPECT_NE(list.find(std::string("\n  ") + option), std::string::npos) << option;
    }
}

// -f names the archive as tar takes it (tar -xf, -tvf, -cf): every other word is then a file
// or a member.
struct tar_case {
    const char* name;
    std::vector<std::string> arguments;
    std::string output;
    file_map after; // what the run adds to the folder or changes in it
};

void PrintTo(const tar_case& c, std::ostream* os) {
    *os << c.name;
}

class TarHabits : public FirstUse, public ::testing::WithParamInterface<tar_case> {};

// Two members put the data at 2 + 22 * 3 = 68, so the rows give a at 44 and b at 45, in hex.
const std::vector<member> two{{"a", "1"}, {"b", "22"}};

TEST_P(TarHabits, FNamesTheArchive) {
    write_file(work / "a.grp", archive_bytes(two));
    write_file(work / "x.txt", "x");
    write_file(work / "y.txt", "yy");
    fs::create_directory(work / "out");
    // The expected folder is the one before the run with the row's changes laid over it. A row
    // with an empty map thus asks that nothing changed, and no row can express a file that goes
    // away.
    file_map expected = files_in(work);
    for (const auto& [name, bytes] : GetParam().after) {
        expected[name] = bytes;
    }
    const run_result r = sheaf(GetParam().arguments);
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(r.output, GetParam().output);
    EXPECT_TRUE(files_in(work) == expected);
}

// With a third member the directory grows by 22 bytes, so x.txt is reported at 5D, or 90 + 3, its
// place in the new archive. A deletion reports the old place, 44 for a, while the total tells what
// remains: one member of 2 bytes. The value of -f is the rest of its own word, as in -fa.grp, or
// else the next word, and the mode may come after the files.
INSTANTIATE_TEST_SUITE_P(
    FirstUse, TarHabits,
    ::testing::Values(
        tar_case{"ListVerbose",
                 {"-tvf", "a.grp"},
                 "         1  00000044  a\n         2  00000045  b\n",
                 {}},
        tar_case{"ListAMember", {"-tf", "a.grp", "b"}, "b\n", {}},
        tar_case{"ExtractHere", {"-xf", "a.grp"}, "", {{"a", "1"}, {"b", "22"}}},
        tar_case{"ExtractAMemberElsewhere",
                 {"-xvf", "a.grp", "-C", "out", "b"},
                 "b\n",
                 {{"out/b", "22"}}},
        tar_case{"Create",
                 {"-cf", "new.grp", "x.txt", "y.txt"},
                 members_report({{"x.txt", "x"}, {"y.txt", "yy"}}, addition_line),
                 {{"new.grp", archive_bytes({{"x.txt", "x"}, {"y.txt", "yy"}})}}},
        tar_case{"CreateWithTheModeAfter",
                 {"-f", "new.grp", "y.txt", "-c"},
                 members_report({{"y.txt", "yy"}}, addition_line),
                 {{"new.grp", archive_bytes({{"y.txt", "yy"}})}}},
        tar_case{"UpdateAfterTheFiles",
                 {"-u", "x.txt", "--file=a.grp"},
                 addition_line("x.txt", 0x5D, 1) + total_line(3, 4),
                 {{"a.grp", archive_bytes({{"a", "1"}, {"b", "22"}, {"x.txt", "x"}})}}},
        tar_case{"DeleteAttached",
                 {"-d", "-fa.grp", "a"},
                 "Suppression fichier a\tPosition: 44\tTaille: 1 octets\n" + total_line(1, 2),
                 {{"a.grp", archive_bytes({{"b", "22"}})}}},
        tar_case{"CheckLong",
                 {"--check", "--file", "a.grp"},
                 "a.grp : aucune erreur, 2 fichiers, 3 octets\n",
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Members chosen by shell-style pattern, in either case on request, less those excluded.
struct choice_case {
    const char* name;
    std::vector<std::string> arguments;
    std::string output;
};

void PrintTo(const choice_case& c, std::ostream* os) {
    *os << c.name;
}

class Patterns : public FirstUse, public ::testing::WithParamInterface<choice_case> {};

TEST_P(Patterns, ChooseTheMembersTheyMatch) {
    write_file(work / "a.grp", archive_bytes(five_members));
    const run_result r = sheaf(GetParam().arguments);
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.output, GetParam().output);
}

// Members come out in the archive's order, not the patterns': [ab] is given first, yet a and b
// follow E1M1.MAP. Case counts unless --ignore-case is there, so *.MAP passes over e1m2.map, and
// with -xO the data of E1M1.MAP and b join into map122 with nothing between. With exclusions and
// no name given, the choice starts from every member.
INSTANTIATE_TEST_SUITE_P(
    FirstUse, Patterns,
    ::testing::Values(
        choice_case{"Star", {"-t", "a.grp", "*.MAP"}, "E1M1.MAP\n"},
        choice_case{
            "IgnoreCase", {"-t", "--ignore-case", "a.grp", "*.MAP"}, "E1M1.MAP\ne1m2.map\n"},
        choice_case{"ExactIgnoringCase", {"-t", "--ignore-case", "a.grp", "lis.txt"}, "LIS.TXT\n"},
        choice_case{"QuestionAndSet", {"-t", "a.grp", "[ab]", "E?M?.MAP"}, "E1M1.MAP\na\nb\n"},
        choice_case{
            "Exclude", {"-t", "--exclude=*.MAP", "--exclude", "?", "a.grp"}, "e1m2.map\nLIS.TXT\n"},
        choice_case{"ExtractToStandardOutput", {"-xO", "a.grp", "*.MAP", "b"}, "map122"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FirstUse, DeleteByPatternLessTheExcluded) {
    write_file(work / "a.grp", archive_bytes(five_members));
    // With case ignored *.map matches both maps, and the exclusion then keeps e1m2.map. Only
    // E1M1.MAP goes, and the archive must equal one built without it.
    const run_result r = sheaf({"-d", "--ignore-case", "--exclude=e1m2*", "a.grp", "*.map"});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(read_file(work / "a.grp"),
              archive_bytes({{"e1m2.map", "map2"}, {"LIS.TXT", "txt"}, {"a", "1"}, {"b", "22"}}));
}

} // namespace

// -c replaces an archive or an empty file; any other file in its place is more likely one to
// pack, named first by mistake, and is kept unless --overwrite says to replace it. The default
// mode says the same of it.
struct replace_case {
    const char* name;
    std::string before; // the file named as the archive
    std::vector<std::string> arguments;
    int status;
    std::string errors; // "RULE" stands for the rule that the file breaks, as the library words it
    // Whether x ends as a new archive holding y.txt alone; if not, it must keep its bytes and
    // nothing is printed on standard output.
    bool replaced;
};

void PrintTo(const replace_case& c, std::ostream* os) {
    *os << c.name;
}

class Replacing : public FirstUse, public ::testing::WithParamInterface<replace_case> {};

// Long enough for its first bytes, read as a count, to ask for no more entries than it holds.
std::string notes_text_of(int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) {
        text += "Niveau " + std::to_string(i) + " : la porte rouge s'ouvre apres le levier.\n";
    }
    return text;
}
const std::string notes_text = notes_text_of(400);

// RULE is filled in by the test, so the tool's reason is compared with the one the library gives
// for the same file.
const std::string kept_line = "Le fichier x RULE : il est garde, --overwrite pour le remplacer "
                              "!!!\n";

TEST_P(Replacing, OnlyAnArchiveOrAnEmptyFile) {
    const replace_case& c = GetParam();
    write_file(work / "x", c.before);
    write_file(work / "y.txt", "yy");
    std::string errors = c.errors;
    // Rows without the mark skip this. For the others the library is asked, before the tool runs,
    // why x is no archive: on SHEAF_ENOTGROUP its own text is the reason, and on SHEAF_ETRUNCATED
    // the words are fixed here. The :: picks the library's type, as plain sheaf in this class is
    // the member function that runs the tool.
    if (const std::size_t at = errors.find("RULE"); at != std::string::npos) {
        ::sheaf* opened = nullptr;
        sheaf_error error{};
        const int status = sheaf_open_detail((work / "x").string().c_str(), 0, &opened, &error);
        sheaf_close(opened);
        // With any other status there would be no rule to put in the expected line, so the test
        // stops here.
        ASSERT_TRUE(status == SHEAF_ENOTGROUP || status == SHEAF_ETRUNCATED) << status;
        const std::string rule =
            status == SHEAF_ENOTGROUP ? error.text : "il finit dans son compte ou son repertoire";
        errors.replace(at, 4, "n'est pas un fichier group (" + rule + ")");
    }
    const run_result r = sheaf(c.arguments);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.errors, errors);
    EXPECT_EQ(r.output, c.replaced ? members_report({{"y.txt", "yy"}}, addition_line) : "");
    const file_map expected{{"x", c.replaced ? archive_bytes({{"y.txt", "yy"}}) : c.before},
                            {"y.txt", "yy"}};
    EXPECT_TRUE(files_in(work) == expected);
}

// Text is kept alike under -c, -cf and no mode at all, with the same message. An archive is
// replaced under -c but kept by the default mode, which words it differently, and --overwrite
// lifts the refusal even with no mode given. In these rows status 0 goes with a replaced file and
// status 1 with a kept one.
INSTANTIATE_TEST_SUITE_P(
    FirstUse, Replacing,
    ::testing::Values(
        replace_case{"CreateOverText", notes_text, {"-c", "x", "y.txt"}, 1, kept_line, false},
        replace_case{"CreateOverShortText", "hello", {"-c", "x", "y.txt"}, 1, kept_line, false},
        replace_case{"DefaultModeOverText", notes_text, {"x", "y.txt"}, 1, kept_line, false},
        replace_case{"CreateByFOverText", notes_text, {"-cf", "x", "y.txt"}, 1, kept_line, false},
        replace_case{"CreateOverEmpty", "", {"-c", "x", "y.txt"}, 0, "", true},
        replace_case{
            "CreateOverArchive", archive_bytes(five_members), {"-c", "x", "y.txt"}, 0, "", true},
        replace_case{"DefaultModeOverArchive",
                     archive_bytes(five_members),
                     {"x", "y.txt"},
                     1,
                     "L'archive x existe deja : -c pour la remplacer, -u pour y ajouter !!!\n",
                     false},
        replace_case{
            "OverwriteOverText", notes_text, {"-c", "--overwrite", "x", "y.txt"}, 0, "", true},
        replace_case{
            "OverwriteWithoutAMode", notes_text, {"--overwrite", "x", "y.txt"}, 0, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The rule is the library's, asked for by a flag: SHEAF_CREATE alone replaces any file, as it
// did.
TEST_F(FirstUse, GroupOnlyKeepsAFileThatIsNoArchive) {
    write_file(work / "x", notes_text);
    const std::string path = (work / "x").string();
    sheaf_writer* w = nullptr;
    sheaf_error error{};
    // A refused edit gives no writer, so there is nothing to discard and w can serve again below.
    EXPECT_EQ(sheaf_edit_detail(path.c_str(), SHEAF_CREATE | SHEAF_GROUP_ONLY, nullptr, &w, &error),
              SHEAF_ENOTGROUP);
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(sheaf_finding_kind(error.finding), SHEAF_KIND_NOT_GROUP);
    // Without SHEAF_GROUP_ONLY the same text is no obstacle; after the commit the file is an
    // archive of A alone, with nothing of the text left.
    ASSERT_EQ(sheaf_edit(path.c_str(), SHEAF_CREATE, &w), SHEAF_OK);
    ASSERT_EQ(sheaf_add_memory(w, "A", "a", 1), SHEAF_OK);
    EXPECT_EQ(sheaf_commit(w, nullptr, nullptr), SHEAF_OK);
    EXPECT_EQ(read_file(work / "x"), archive_bytes({{"A", "a"}}));
}

// A folder given packs the files directly inside it and leaves out each folder inside, saying
// so, with status 1 as not all was packed; --name NAME=PATH packs a file under another name
// than its own, after the files given otherwise.
struct folder_case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string output;
    std::string errors;
    file_map after; // what the run adds to the folder or changes in it
};

void PrintTo(const folder_case& c, std::ostream* os) {
    *os << c.name;
}

class FoldersAndNames : public FirstUse, public ::testing::WithParamInterface<folder_case> {};

// The folder is named by its path from the work folder. The file g inside it is not packed either:
// the subfolder is passed over whole, not flattened into the archive.
const std::string skipped_line =
    "Le dossier dir/sub est laisse de cote : une archive ne tient pas de dossier !!!\n";

TEST_P(FoldersAndNames, PackWhatFitsAndSayWhatNot) {
    const folder_case& c = GetParam();
    write_file(work / "a.grp", archive_bytes(two));
    fs::create_directories(work / "dir" / "sub");
    write_file(work / "dir" / "f", "ff");
    write_file(work / "dir" / "sub" / "g", "g");
    write_file(work / "a b.txt", "space");
    // The name is 13 bytes, one over the 12 a member may have: --name=LONG=thirteen_byte packs it
    // under a shorter one, while taking it as the new name of another file is refused.
    write_file(work / "thirteen_byte", "long");
    write_file(work / "x=y", "eq");
    // Taken once every file is made, so a row with an empty map also shows that a refused command
    // left no x.grp.
    file_map expected = files_in(work);
    for (const auto& [name, bytes] : c.after) {
        expected[name] = bytes;
    }
    const run_result r = sheaf(c.arguments);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.errors, c.errors);
    EXPECT_TRUE(files_in(work) == expected);
}

// Status 1 does not always mean that nothing was done: with a folder left out the archive is still
// written and its lines printed, while the refusals of --name leave no archive. A folder is opened
// up when given plainly but refused under --name. In E=x=y the name is E and the path x=y.
// Replacing b keeps its place, 68 + 1 = 69 or 45 in hex, for a total of 1 + 2 bytes, and a file
// added to the two members of a.grp lands at 90 + 3, or 5D.
INSTANTIATE_TEST_SUITE_P(
    FirstUse, FoldersAndNames,
    ::testing::Values(
        folder_case{"CreateLeavesOutTheFolderInside",
                    {"-cf", "x.grp", "dir"},
                    1,
                    members_report({{"f", "ff"}}, addition_line),
                    skipped_line,
                    {{"x.grp", archive_bytes({{"f", "ff"}})}}},
        folder_case{"UpdateLeavesOutTheFolderInside",
                    {"-u", "a.grp", "dir"},
                    1,
                    addition_line("f", 0x5D, 2) + total_line(3, 5),
                    skipped_line,
                    {{"a.grp", archive_bytes({{"a", "1"}, {"b", "22"}, {"f", "ff"}})}}},
        folder_case{
            "NamedFiles",
            {"-c", "x.grp", "--name=AB.TXT=a b.txt", "dir/f", "--name", "LONG=thirteen_byte"},
            0,
            members_report({{"f", "ff"}, {"AB.TXT", "space"}, {"LONG", "long"}}, addition_line),
            "",
            {{"x.grp", archive_bytes({{"f", "ff"}, {"AB.TXT", "space"}, {"LONG", "long"}})}}},
        // The name ends at the first '=': a path may hold one.
        folder_case{"PathWithAnEqualsSign",
                    {"-c", "x.grp", "--name=E=x=y"},
                    0,
                    members_report({{"E", "eq"}}, addition_line),
                    "",
                    {{"x.grp", archive_bytes({{"E", "eq"}})}}},
        folder_case{"NamedReplacesInAnUpdate",
                    {"-u", "a.grp", "--name=b=dir/f"},
                    0,
                    "Remplacement fichier b\tPosition: 45\tTaille: 2 octets\n" + total_line(2, 3),
                    "",
                    {{"a.grp", archive_bytes({{"a", "1"}, {"b", "ff"}})}}},
        folder_case{"NamedFolder",
                    {"-c", "x.grp", "--name=D=dir"},
                    1,
                    "",
                    "Le fichier dir n'est pas un fichier ordinaire !!!\n",
                    {}},
        folder_case{"NameWithoutAPath",
                    {"-c", "x.grp", "--name=a b.txt"},
                    1,
                    "",
                    "L'option --name attend NOM=CHEMIN : a b.txt !!!\n",
                    {}},
        folder_case{"NamedAsTheFormatRefuses",
                    {"-c", "x.grp", "--name=thirteen_byte=a b.txt"},
                    1,
                    "",
                    "Nom de membre refuse pour le fichier a b.txt : plus de 12 octets !!!\n",
                    {}},
        folder_case{"NameGoesWithPacking",
                    {"-t", "a.grp", "--name=b=dir/f"},
                    1,
                    "",
                    "L'option --name ne va pas avec ce mode !!!\n" + std::string(sheaf_usage),
                    {}}),
    [](const auto& info) { return std::string(info.param.name); });
