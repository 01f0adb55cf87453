// The packer, end to end: the archive it writes is compared byte for byte with one built here
// independently, unpacked again with unsheaf, and every refusal leaves the folder exactly as
// it was (an existing archive untouched, no temporary file left).
#include "groupbuilder.h"
#include "runtool.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace {

using file_map = std::map<std::string, std::string>;

std::string report(const std::vector<member>& members) {
    return members_report(members, addition_line);
}

// A pointer and not a std::string: the rows below wrap it in std::string before adding it to a
// literal, because two C strings cannot be joined with +.
const char* const usage = sheaf_usage;
// The one line of usage under an unknown option.
const char* const short_usage =
    "Syntaxe : sheaf [-c|-u|-d|-t|-x|--check] [option]... archive [nom]... (sheaf --help)\n";

// Runs sheaf inside the scratch folder work, so tests name files by short relative paths and can
// compare the entire folder afterwards.
class Sheaf : public scratch_work_test<> {
  protected:
    // The input feeds lists given as -. A limit of 0 sets no cap, so a test names just the one it
    // needs. The limits are options of the tool's run; the test itself may hold larger data.
    run_result sheaf(const std::vector<std::string>& arguments, const std::string& input = "",
                     std::uint64_t size_limit = 0, std::uint64_t memory_limit = 0) {
        run_options options;
        options.program = tool::sheaf;
        options.input = input;
        options.size_limit = size_limit;
        options.memory_limit = memory_limit;
        return run_tool(work, arguments, options);
    }

    // Parent folders are created first, so a key such as data/A.TXT works. The map sorts its keys,
    // so the order of creation says nothing about the order of packing, which comes from the
    // arguments.
    void write_files(const file_map& f) {
        for (const auto& [name, bytes] : f) {
            fs::create_directories((work / name).parent_path());
            write_file(work / name, bytes);
        }
    }

    // Unpacks ARCHIVE (in the work folder) into a fresh folder and returns what came out.
    file_map unpack(const std::string& archive) {
        const fs::path output = base / "out";
        fs::create_directory(output);
        // With no second argument unsheaf extracts into the folder it runs in. That folder is
        // output, so the archive's path has to be built from work: a bare name would not be found.
        const run_result r = run_unsheaf(output, {(work / archive).string()});
        // EXPECT and not ASSERT: the fatal form returns without a value, which does not compile in
        // a function that returns one.
        EXPECT_EQ(r.status, 0);
        file_map f = files_in(output);
        fs::remove_all(output);
        return f;
    }
};

TEST_F(Sheaf, PacksTheLayoutExactlyAndUnpacksBack) {
    const std::string big = random_bytes(3 << 20, 1);
    write_files({{"vide", ""},
                 {"un", "x"},
                 {"data/A.TXT", "in a folder"},
                 {"gros.bin", big},
                 {"\xE9t\xE9.txt", "summer"},
                 {"ABCDEFGHIJKL", "twelve"}});
    // Same order as the arguments below, not the sorted order of the map above. data/A.TXT is
    // stored as A.TXT, since only the last part of a path becomes the member name. ABCDEFGHIJKL
    // has 12 bytes, the longest name allowed.
    const std::vector<member> members{{"vide", ""},
                                      {"un", "x"},
                                      {"A.TXT", "in a folder"},
                                      {"gros.bin", big},
                                      {"\xE9t\xE9.txt", "summer"},
                                      {"ABCDEFGHIJKL", "twelve"}};
    const run_result r =
        sheaf({"out.grp", "vide", "un", "data/A.TXT", "gros.bin", "\xE9t\xE9.txt", "ABCDEFGHIJKL"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(r.output, report(members));
    // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print megabytes of binary data
    // on a failure.
    EXPECT_TRUE(read_file(work / "out.grp") == archive_bytes(members));
    run_options check_options;
    check_options.program = tool::sheaf;
    const run_result checked = run_tool(work, {"--check", "-v", "out.grp"}, check_options);
    EXPECT_EQ(checked.status, 0);
    // The sizes are 3145728 for gros.bin, 1 for un, 11 for A.TXT and 6 for each of the last two,
    // 3145752 in all; vide adds nothing. The sentinel is not among the 6 files.
    EXPECT_EQ(checked.output, "out.grp : aucune erreur, 6 fichiers, " +
                                  std::to_string(big.size() + 1 + 11 + 6 + 6) + " octets\n");
    file_map expected_files;
    for (const member& m : members) {
        expected_files[m.name] = m.contents;
    }
    EXPECT_TRUE(unpack("out.grp") == expected_files);
}

TEST_F(Sheaf, ReplacesAnExistingArchiveAndLeavesNothingElse) {
    write_files({{"out.grp", archive_bytes({{"old", "archive"}})}, {"a", "1"}});
    const run_result r = sheaf({"-c", "out.grp", "a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(files_in(work), (file_map{{"a", "1"}, {"out.grp", archive_bytes({{"a", "1"}})}}));
}

// FILEs on the command line come first, then each list in turn.
TEST_F(Sheaf, ReadsListsFromFilesAndStandardInput) {
    // The file named -d can be packed because -- ends the options. The list mixes CRLF, empty
    // lines and LF: the carriage return is dropped and empty lines are skipped, leaving b and c.
    write_files({{"a", "1"},
                 {"b", "22"},
                 {"c", "333"},
                 {"-d", "4"},
                 {"e", "55"},
                 {"liste", "b\r\n\n\nc\n"}});
    // Both spellings of the option add a list, and - stands for standard input. The lists stand
    // first in the arguments, yet a and -d are packed before b, c and e.
    const run_result r =
        sheaf({"--files-from=liste", "-T", "-", "--", "out.grp", "a", "-d"}, "\ne\r\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.errors, "");
    const std::vector<member> members{
        {"a", "1"}, {"-d", "4"}, {"b", "22"}, {"c", "333"}, {"e", "55"}};
    EXPECT_EQ(r.output, report(members));
    EXPECT_EQ(read_file(work / "out.grp"), archive_bytes(members));

    const run_result glued = sheaf({"-Tliste", "liste.grp"});
    EXPECT_EQ(glued.status, 0);
    EXPECT_EQ(read_file(work / "liste.grp"), archive_bytes({{"b", "22"}, {"c", "333"}}));
}

// UTF-16 as bytes: each character of text (ASCII) as two bytes, in the order asked.
std::string utf16(const std::string& text, bool big_endian) {
    std::string bytes;
    for (const char c : text) {
        // The braces matter: they build a string from these two characters, while parentheses
        // would take the first as a repeat count. The letter a gives 61 00 in little-endian and 00
        // 61 in big-endian order; the byte order mark is left to the caller.
        bytes += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
    }
    return bytes;
}

// Lists as Windows editors and shells write them: a byte order mark is read and dropped, and
// UTF-16 read as text, from a file and from standard input alike.
TEST_F(Sheaf, ReadsListsWithAByteOrderMark) {
    struct test_case {
        const char* name;
        std::string list;
    };
    // The UTF-8 mark and the text are separate literals because a hexadecimal escape takes in the
    // hex digits that follow it, and the letter a is one. The last list ends without a line break,
    // so its b must count as a line all the same.
    const test_case lines[] = {
        {"UTF-8", "\xEF\xBB\xBF"
                  "a\r\nb\r\n"},
        {"UTF-16 LE", "\xFF\xFE" + utf16("a\r\nb\r\n", false)},
        {"UTF-16 BE", "\xFE\xFF" + utf16("a\nb", true)},
    };
    write_files({{"a", "1"}, {"b", "22"}});
    for (const test_case& c : lines) {
        for (const bool input : {false, true}) {
            write_file(work / "liste", c.list);
            // Each of the six runs gives no mode and starts without an archive; the runs meant to
            // replace one pass -c.
            fs::remove(work / "out.grp");
            const run_result r =
                input ? sheaf({"-T", "-", "out.grp"}, c.list) : sheaf({"-T", "liste", "out.grp"});
            const std::vector<member> members{{"a", "1"}, {"b", "22"}};
            EXPECT_EQ(r.status, 0) << c.name << input;
            EXPECT_EQ(r.errors, "") << c.name << input;
            EXPECT_EQ(r.output, report(members)) << c.name << input;
            EXPECT_EQ(read_file(work / "out.grp"), archive_bytes(members)) << c.name << input;
        }
    }
}

// A zero byte in a line, as bytes or as UTF-16's U+0000, would end the path there: the list is
// refused rather than naming a file it does not hold.
TEST_F(Sheaf, AListWithAZeroByteInALineIsRefused) {
    write_files({{"a", "1"}});
    // The explicit length 4 keeps the bytes after the zero, where the literal would otherwise
    // stop. In the UTF-16 list the zero high bytes of a and b are normal; it is the pair 00 00
    // between them that causes the refusal.
    for (const std::string& list :
         {std::string("a\0b\n", 4),
          "\xFF\xFE" + utf16("a", false) + std::string(2, '\0') + utf16("b\n", false)}) {
        const run_result r = sheaf({"-T", "-", "out.grp"}, list);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(r.errors, "Erreur d'acces au fichier - !!!\n");
        EXPECT_EQ(files_in(work), (file_map{{"a", "1"}}));
    }
}

#ifndef _WIN32
// Beyond ASCII: UTF-16 names the file whose name is that text in UTF-8; a list without a
// mark is bytes, as the file names are.
TEST_F(Sheaf, ListsInUtf16NameFilesInUtf8) {
    // The first two names are the same accented name, once in UTF-8 and once with the single byte
    // E9. Their contents differ, so picking the wrong file shows in the archive.
    write_files({{"\xC3\xA9.txt", "utf8"}, {"\xE9.txt", "octet"}, {"\xF0\x9F\x98\x80", "emoji"}});
    // The mark and six characters of two bytes make 14 bytes. The second piece starts with a
    // surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600, which is F0 9F 98
    // 80 in UTF-8.
    const run_result r =
        sheaf({"-T", "-", "out.grp"}, std::string("\xFF\xFE\xE9\0.\0t\0x\0t\0\n\0", 14) +
                                          std::string("\x3D\xD8\x00\xDE\n\0", 6));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(read_file(work / "out.grp"),
              archive_bytes({{"\xC3\xA9.txt", "utf8"}, {"\xF0\x9F\x98\x80", "emoji"}}));
    const run_result bytes = sheaf({"-c", "-T", "-", "out.grp"}, "\xC3\xA9.txt\n\xE9.txt\n");
    EXPECT_EQ(bytes.status, 0);
    EXPECT_EQ(read_file(work / "out.grp"),
              archive_bytes({{"\xC3\xA9.txt", "utf8"}, {"\xE9.txt", "octet"}}));
}
#endif

// A folder packs the regular files directly inside it, in the byte order of their names,
// among the files given around it.
TEST_F(Sheaf, PacksTheFilesInsideAFolderInByteOrder) {
    // Byte order puts the dot (2E) before C (43), a (61) and b (62), and the hidden file is packed
    // too. z stays first because sorting applies inside the folder and not across the arguments.
    write_files({{"d/b", "2"}, {"d/C", "1"}, {"d/.cache", "h"}, {"d/a", "3"}, {"z", "z"}});
    const run_result r = sheaf({"out.grp", "z", "d"});
    const std::vector<member> members{
        {"z", "z"}, {".cache", "h"}, {"C", "1"}, {"a", "3"}, {"b", "2"}};
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(r.output, report(members));
    EXPECT_EQ(read_file(work / "out.grp"), archive_bytes(members));
}

// The help is checked just for containing the usage, so it may hold more, while the version line
// must match whole.
TEST_F(Sheaf, HelpAndVersion) {
    const run_result help = sheaf({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find(usage), std::string::npos);
    const run_result version = sheaf({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, "sheaf " SHEAF_VERSION "\n");
    EXPECT_TRUE(files_in(work).empty());
}

// The count is checked before anything else: one file named 65,535 times is enough.
TEST_F(Sheaf, MoreMembersThanTheCountHoldsAreRefused) {
    write_files({{"a", "1"}});
    std::string list;
    for (int i = 0; i < 65535; ++i) {
        list += "a\n";
    }
    const run_result r = sheaf({"-T", "-", "out.grp"}, list);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors, "Trop de fichiers : 65535 pour 65534 au plus !!!\n");
    EXPECT_EQ(files_in(work), (file_map{{"a", "1"}}));
}

#ifndef _WIN32
// Under Wine, creating 65,534 files takes minutes: this one runs on POSIX systems only.
TEST_F(Sheaf, AsManyMembersAsTheCountHolds) {
    // The list, the archive and the report: about 5 MiB.
    if (const std::string lack = room_lacking(base, 8 << 20); !lack.empty()) {
        GTEST_SKIP() << lack;
    }
    std::string list;
    for (int i = 0; i < 65534; ++i) {
        const std::string name = std::to_string(i);
        write_file(work / name, "");
        list += name + '\n';
    }
    const run_result r = sheaf({"-T", "-", "out.grp"}, list);
    EXPECT_EQ(r.status, 0) << r.errors;
    const std::string archive = read_file(work / "out.grp");
    ASSERT_EQ(archive.size(), 2u + 22u * 65535u);
    EXPECT_EQ(archive.substr(0, 2), little_endian_16(65535));
    EXPECT_EQ(archive.substr(2 + 22 * 65533, 22), entry_record("65533", 2 + 22 * 65535));
    EXPECT_EQ(archive.substr(2 + 22 * 65534), entry_record(sentinel, 2 + 22 * 65535));
}
#endif

#ifndef _WIN32
// A folder past the count is refused with the count of its files, not of the paths given: one
// folder of 65,535 files, then with a file beside it.
TEST_F(Sheaf, AFolderPastTheCountSaysItsFiles) {
    if (const std::string lack = room_lacking(base, 8 << 20); !lack.empty()) {
        GTEST_SKIP() << lack;
    }
    std::filesystem::create_directory(work / "d");
    for (int i = 0; i < 65535; ++i) {
        write_file(work / "d" / std::to_string(i), "");
    }
    write_file(work / "z", "");
    for (const auto& [paths, count] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"d"}, "65535"}, {{"z", "d"}, "65536"}}) {
        std::vector<std::string> arguments{"-c", "out.grp"};
        arguments.insert(arguments.end(), paths.begin(), paths.end());
        const run_result r = sheaf(arguments);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.errors, "Trop de fichiers : " + count + " pour 65534 au plus !!!\n");
        EXPECT_FALSE(std::filesystem::exists(work / "out.grp"));
    }
}
#endif

#ifndef _WIN32
// An archive written to standard output that cannot take it says why, standard output named
// as such: a full device, a closed descriptor.
TEST_F(Sheaf, AStandardOutputThatCannotBeWrittenSaysWhy) {
    write_files({{"a.txt", "abc"}});
    for (const auto& [redirection, why] : std::vector<std::pair<std::string, std::string>>{
             {"> /dev/full", "disque plein"}, {">&-", "descripteur de fichier ferme"}}) {
        run_options options;
        options.program = tool::sheaf;
        options.wrapper = {"sh", "-c", "[ -w /dev/full ] || exit 77; \"$0\" \"$@\" " + redirection};
        const run_result r = run_tool(work, {"-c", "-", "a.txt"}, options);
        if (r.status == 77) {
            GTEST_SKIP() << "no /dev/full here";
        }
        EXPECT_EQ(r.status, 1) << redirection;
        EXPECT_EQ(r.errors, "Erreur d'ecriture du fichier (sortie standard) : " + why + " !!!\n")
            << redirection;
    }
}

// A listing, a check or a help that standard output cannot take says why, as the archive does.
TEST_F(Sheaf, AReportThatStandardOutputCannotTakeSaysWhy) {
    write_files({{"g.grp", archive_bytes({{"a", "1"}})}});
    for (const auto& [redirection, why] : std::vector<std::pair<std::string, std::string>>{
             {"> /dev/full", "disque plein"}, {">&-", "descripteur de fichier ferme"}}) {
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"-t", "g.grp"}, {"--check", "g.grp"}, {"--help"}}) {
            run_options options;
            options.program = tool::sheaf;
            options.wrapper = {"sh", "-c",
                               "[ -w /dev/full ] || exit 77; \"$0\" \"$@\" " + redirection};
            const run_result r = run_tool(work, arguments, options);
            if (r.status == 77) {
                GTEST_SKIP() << "no /dev/full here";
            }
            EXPECT_EQ(r.status, 1) << redirection << " " << arguments[0];
            EXPECT_EQ(r.errors,
                      "Erreur d'ecriture du fichier (sortie standard) : " + why + " !!!\n")
                << redirection << " " << arguments[0];
        }
    }
}

TEST_F(Sheaf, AWriteFailingPartWayLeavesNothing) {
    write_files(
        {{"out.grp", archive_bytes({{"old", "archive"}})}, {"mega", random_bytes(1 << 20, 2)}});
    const file_map before = files_in(work);
    const run_result r = sheaf({"-c", "out.grp", "mega"}, "", 64 * 1024);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.errors, "Erreur d'ecriture du fichier out.grp : fichier trop gros pour ce systeme "
                        "de fichiers !!!\n");
    EXPECT_TRUE(files_in(work) == before);
}

TEST_F(Sheaf, FilesLargerThanTheAddressSpace) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers reserve far more address space than the cap";
#endif
    const std::size_t size = 96 << 20;
    // The file, and the archive of it.
    if (const std::string lack = room_lacking(base, 2 * size + (1 << 20)); !lack.empty()) {
        GTEST_SKIP() << lack;
    }
    const std::string big = random_bytes(size, 3);
    write_files({{"gros", big}});
    const run_result r = sheaf({"out.grp", "gros"}, "", 0, 64 << 20);
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_TRUE(read_file(work / "out.grp") == archive_bytes({{"gros", big}}));
}

// A test's own file that a full disk cuts short fails that test, saying so, rather than be
// packed or read as it stands.
TEST(Fixtures, AFileCutShortFailsTheTestThatWritesIt) {
    try {
        write_file("/dev/full", "x");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        // Then the room left there, which /dev's own file system gives.
        const std::string reason =
            "could not write the 1 bytes of /dev/full: " + std::string(std::strerror(ENOSPC));
        EXPECT_EQ(std::string(error.what()).substr(0, reason.size()), reason);
    }
}

// Such names are refused for packing, but an archive from elsewhere may hold them.
TEST_F(Sheaf, ControlBytesInNamesShowAsQuestionMarksOnATerminal) {
    const std::string red = "\x1b[31mR\x07";
    write_file(work / "g.grp", archive_bytes({{red, "r"}}));
    const run_result r = run_on_terminal(work, {"-tv", "g.grp"}, tool::sheaf);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "         1  0000002E  ?[31mR?\n");
}

// "-" with a terminal as standard input is refused at once rather than waiting for typing, in
// every mode that reads an archive.
TEST_F(Sheaf, RefusesATerminalAsTheArchiveToRead) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-t", "-"}, {"-x", "-"}, {"--check", "-"}}) {
        const run_result r = run_on_terminal(work, arguments, tool::sheaf);
        EXPECT_EQ(r.output,
                  "Refus de lire une archive sur un terminal : redirigez l'entree standard !!!\n")
            << arguments[0];
        EXPECT_EQ(r.status, 1) << arguments[0];
    }
}

// A file given as standard input is read from where its descriptor stands, as tar reads it:
// here past a line that the shell has read.
TEST_F(Sheaf, StandardInputIsReadFromWhereItStands) {
    const std::string archive = archive_bytes({{"a.txt", "abc"}, {"b.bin", "12345"}});
    write_file(base / "after.grp", "une ligne\n" + archive);
    for (const char* mode : {"-x", "-tv"}) {
        const run_result expected = sheaf({mode, "-"}, archive);
        run_options options;
        options.program = tool::sheaf;
        options.wrapper = {"sh", "-c", "{ read -r line; \"$0\" \"$@\"; } < ../after.grp"};
        const run_result r = run_tool(work, {mode, "-"}, options);
        EXPECT_EQ(r.output, expected.output) << mode;
        EXPECT_EQ(r.errors, expected.errors) << mode;
        EXPECT_EQ(r.status, 0) << mode;
        EXPECT_EQ(files_in(work), (file_map{{"a.txt", "abc"}, {"b.bin", "12345"}})) << mode;
    }
}
#endif

// A command line that must fail, with the whole of its message. The status is not a field because
// it is 1 for all the rows.
struct refusal_case {
    const char* name;
    std::vector<std::string> arguments;
    std::string errors;
};

void PrintTo(const refusal_case& c, std::ostream* os) {
    *os << c.name;
}

// Every entry below the folder, files, folders and the rest alike.
std::set<std::string> entries(const fs::path& folder) {
    // Names are collected without opening anything, so the fifo cannot block the walk.
    // generic_string gives forward slashes on Windows too.
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        names.insert(e.path().lexically_relative(folder).generic_string());
    }
    return names;
}

// Sheaf is a test fixture already, so WithParamInterface adds just the parameter; TestWithParam
// would bring in a second testing::Test base.
class Refusals : public Sheaf, public ::testing::WithParamInterface<refusal_case> {};

// Every refusal: status 1, the message, nothing on standard output, and the folder exactly as
// it was (the old archive included).
TEST_P(Refusals, LeaveTheFolderAsItWas) {
    const refusal_case& c = GetParam();
    // Names are checked before any file is looked at: the refused ones need not exist.
    write_files({{"out.grp", archive_bytes({{"old", "archive"}})},
                 {"a", "1"},
                 {"sub/a", "2"},
                 {"long", "3"}});
    fs::create_directories(work / "dossier" / "dedans");
    fs::create_hard_link(work / "out.grp", work / "lien");
#ifndef _WIN32
    mkfifo((work / "tube").c_str(), 0644);
#endif
    const std::set<std::string> before = entries(work);
    const std::string archive = read_file(work / "out.grp");
    const run_result r = sheaf(c.arguments);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.errors, c.errors);
    EXPECT_EQ(entries(work), before);
    EXPECT_EQ(read_file(work / "out.grp"), archive);
}

// The file is shown as the path given on the command line, not as the member name: absent/x/..
// appears whole.
std::string refused_name_line(const std::string& file, const std::string& reason) {
    return "Nom de membre refuse pour le fichier " + file + " : " + reason + " !!!\n";
}

INSTANTIATE_TEST_SUITE_P(
    Sheaf, Refusals,
    ::testing::Values(
        refusal_case{"NoFile",
                     {"-c", "out.grp"},
                     "Il manque les fichiers a packer !!!\n" + std::string(usage)},
        refusal_case{
            "NoArchive", {}, "Syntaxe incomplete : archive manquante !!!\n" + std::string(usage)},
        refusal_case{"UnknownOption",
                     {"-q", "out.grp", "a"},
                     "Option inconnue : -q !!!\n" + std::string(short_usage)},
        refusal_case{"UnknownLongOption",
                     {"--lists", "out.grp"},
                     "Option inconnue : --lists (--list ?) !!!\n" + std::string(short_usage)},
        refusal_case{"TwoModes",
                     {"-t", "--extract", "out.grp"},
                     "Un seul mode a la fois : -t et --extract !!!\n" + std::string(usage)},
        refusal_case{"AnOptionOfAnotherMode",
                     {"-t", "-C", "dossier", "out.grp"},
                     "L'option -C ne va pas avec ce mode !!!\n" + std::string(usage)},
        refusal_case{
            "MissingValue", {"-C"}, "Valeur manquante pour l'option -C !!!\n" + std::string(usage)},
        refusal_case{"CheckTakesNoMember", {"--check", "out.grp", "a"}, usage},
        refusal_case{
            "ListMissing", {"-T", "absente", "out.grp"}, "Erreur d'acces au fichier absente !!!\n"},
        refusal_case{
            "EmptyName", {"-c", "out.grp", "absent/"}, refused_name_line("absent/", "nom vide")},
        refusal_case{"ThirteenBytes",
                     {"-c", "out.grp", "ABCDEFGHIJKLM"},
                     refused_name_line("ABCDEFGHIJKLM", "plus de 12 octets")},
        refusal_case{
            "Whitespace", {"-c", "out.grp", "a b"}, refused_name_line("a b", "octet nul ou blanc")},
        refusal_case{"Sentinel",
                     {"-c", "out.grp", "!SENTINEL!"},
                     refused_name_line("!SENTINEL!", "nom de la sentinelle")},
        refusal_case{
            "Dot", {"-c", "out.grp", "absent/."}, refused_name_line("absent/.", "nom de dossier")},
        refusal_case{"DotDot",
                     {"-c", "out.grp", "absent/x/.."},
                     refused_name_line("absent/x/..", "nom de dossier")},
        refusal_case{"Colon",
                     {"-c", "out.grp", "a:b"},
                     refused_name_line("a:b", "nom interdit sous Windows")},
        refusal_case{"Question",
                     {"-c", "out.grp", "q?"},
                     refused_name_line("q?", "nom interdit sous Windows")},
        refusal_case{"TrailingDot",
                     {"-c", "out.grp", "x."},
                     refused_name_line("x.", "nom interdit sous Windows")},
        refusal_case{"Devices",
                     {"-c", "out.grp", "a", "nul.txt"},
                     refused_name_line("nul.txt", "nom interdit sous Windows")},
        refusal_case{"DeviceCom",
                     {"-c", "out.grp", "COM1"},
                     refused_name_line("COM1", "nom interdit sous Windows")},
        refusal_case{"DeviceAnyCase",
                     {"-c", "out.grp", "Aux"},
                     refused_name_line("Aux", "nom interdit sous Windows")},
        refusal_case{"Duplicate",
                     {"-c", "out.grp", "a", "long", "sub/a"},
                     "Nom de membre en double : a (fichiers a et sub/a) !!!\n"},
        // One file on Windows, so one name everywhere.
        refusal_case{"DuplicateButForCase",
                     {"-c", "out.grp", "a", "long", "sub/A"},
                     "Nom de membre en double : A (fichiers a et sub/A) !!!\n"},
        refusal_case{"Missing",
                     {"-c", "out.grp", "a", "absent"},
                     "Erreur d'acces au fichier absent : fichier introuvable !!!\n"},
        // A folder holding only folders packs nothing (one holding files too: test_firstuse).
        refusal_case{"FolderHoldingOnlyAFolder",
                     {"-c", "out.grp", "dossier"},
                     "Le dossier dossier/dedans est laisse de cote : une archive ne tient pas de "
                     "dossier !!!\nAucun fichier a ajouter : les dossiers donnes ne tiennent que "
                     "des dossiers !!!\n"},
        refusal_case{"EmptyFolder",
                     {"-c", "out.grp", "dossier/dedans"},
                     "Aucun fichier a ajouter : les dossiers donnes sont vides !!!\n"},
        refusal_case{"TheArchiveItself",
                     {"-c", "out.grp", "a", "out.grp"},
                     "Le fichier out.grp est l'archive elle-meme !!!\n"},
        refusal_case{"TheArchiveSpelledOtherwise",
                     {"-c", "out.grp", "./out.grp"},
                     "Le fichier ./out.grp est l'archive elle-meme !!!\n"},
        refusal_case{"TheArchiveThroughAHardLink",
                     {"-c", "out.grp", "lien"},
                     "Le fichier lien est l'archive elle-meme !!!\n"},
        refusal_case{
            "ArchiveIsAFolder",
            {"dossier", "a"},
            "Erreur d'ecriture du fichier dossier : ce n'est pas un fichier ordinaire !!!\n"}),
    [](const auto& info) { return std::string(info.param.name); });

#ifdef _WIN32
INSTANTIATE_TEST_SUITE_P(WindowsNames, Refusals,
                         ::testing::Values(refusal_case{
                             "Backslash",
                             {"-c", "out.grp", "a", "sub\\a"},
                             "Nom de membre en double : a (fichiers a et sub\\a) !!!\n"}),
                         [](const auto& info) { return std::string(info.param.name); });
#else
INSTANTIATE_TEST_SUITE_P(
    PosixNames, Refusals,
    ::testing::Values(refusal_case{"Backslash",
                                   {"-c", "out.grp", "a\\b"},
                                   refused_name_line("a\\b", "separateur de dossier")},
                      refusal_case{"Fifo",
                                   {"-c", "out.grp", "tube"},
                                   "Le fichier tube n'est pas un fichier ordinaire !!!\n"}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

// Data ending past offset 2^32 - 1 is refused from the sizes alone: the files are sparse.
TEST_F(Sheaf, DataPastFourGigabytesIsRefusedBeforeAnyWrite) {
    write_files({{"a", ""}, {"b", ""}});
    // The directory takes 2 + 22 x 3 = 68 bytes, so a ends exactly at offset 4294967295, the last
    // one accepted. The single byte of b moves the end to 4294967296, which is why the message
    // names b.
    fs::resize_file(work / "a", 0xFFFFFFFFu - 2 - 22 * 3);
    fs::resize_file(work / "b", 1);
    const run_result r = sheaf({"out.grp", "a", "b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors, "Archive trop grande : avec le fichier b, les donnees finiraient apres "
                        "l'octet 4294967295 !!!\n");
    EXPECT_FALSE(fs::exists(work / "out.grp"));
    fs::remove(work / "a");
}

} // namespace
