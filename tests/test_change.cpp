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

using file_map = std::map<std::string, std::string>;

std::string change_line(const std::string& verb, const std::string& name, std::uint32_t offset,
                        std::uint32_t size) {
    return verb + " fichier " + name + "\tPosition: " + hex(offset) +
           "\tTaille: " + std::to_string(size) + " octets\n";
}

const std::vector<member> abc{{"a", "111"}, {"b", "22"}, {"c", "3"}};

class Change : public scratch_work_test<> {
  protected:
    Change() {
        fs::create_directories(work / "new");
        write_file(work / "x.grp", archive_bytes(abc));
        write_file(work / "new" / "b", "NEWB");
        write_file(work / "new" / "d", "dd");
    }
    run_result sheaf(const std::vector<std::string>& arguments, std::uint64_t size_limit = 0,
                     const std::vector<std::string>& wrapper = {}) {
        run_options options;
        options.program = tool::sheaf;
        options.size_limit = size_limit;
        options.wrapper = wrapper;
        return run_tool(work, arguments, options);
    }
};

TEST_F(Change, UpdateReplacesInPlaceAndAddsAtTheEndInTheOrderGiven) {
    const run_result r = sheaf({"-u", "x.grp", "new/d", "new/b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.errors, "");
    const std::vector<member> expected_members{
        {"a", "111"}, {"b", "NEWB"}, {"c", "3"}, {"d", "dd"}};
    EXPECT_EQ(r.output, change_line("Remplacement", "b", 2 + 22 * 5 + 3, 4) +
                            change_line("Ajout", "d", 2 + 22 * 5 + 8, 2) + total_line(4, 10));
    EXPECT_EQ(read_file(work / "x.grp"), archive_bytes(expected_members));
}

TEST_F(Change, UpdateReplacesTheMemberOfTheSameNameButForCase) {
    fs::create_directories(work / "upper");
    write_file(work / "upper" / "B", "BIG");
    const run_result r = sheaf({"-u", "x.grp", "upper/B"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(r.output, change_line("Remplacement", "B", 2 + 22 * 4 + 3, 3) + total_line(3, 7));
    EXPECT_EQ(read_file(work / "x.grp"), archive_bytes({{"a", "111"}, {"B", "BIG"}, {"c", "3"}}));
}

#ifndef _WIN32
// Beyond ASCII too, as Windows folds names in code page 1252: the member whose name is one
// with the file's for Windows is replaced where it stands, under the file's name; two files of
// one such name are refused; bytes that are no letters' two cases add a member. The names are
// the archive's own bytes, which Linux takes as they are.
TEST_F(Change, UpdateFoldsNamesAsWindowsDoesInCodePage1252) {
    struct test_case {
        const char* inside;
        const char* file;
        bool replaces;
    };
    const test_case lines[] = {
        {"caf\xE9.txt", "CAF\xC9.TXT", true}, // café.txt, CAFÉ.TXT
        {"\xC9.TXT", "\xE9.txt", true},       // É.TXT, é.txt
        {"\xFFz", "\x9FZ", true},             // ÿz, ŸZ
        {"\x9A", "\x8A", true},               // š, Š
        {"\x9C", "\x8C", true},               // œ, Œ
        {"\x8E", "\x9E", true},               // Ž, ž
        {"\xF7", "\xD7", false},              // ÷, ×
        {"\xDF", "\xFF", false},              // ß, ÿ
    };
    fs::create_directories(work / "upper");
    for (const test_case& c : lines) {
        write_file(work / "x.grp", archive_bytes({{"a", "111"}, {c.inside, "old"}}));
        write_file(work / "upper" / c.file, "NEW!");
        const run_result r = sheaf({"-u", "x.grp", std::string("upper/") + c.file});
        EXPECT_EQ(r.status, 0) << c.file;
        EXPECT_EQ(r.errors, "") << c.file;
        const std::vector<member> expected_members =
            c.replaces ? std::vector<member>{{"a", "111"}, {c.file, "NEW!"}}
                       : std::vector<member>{{"a", "111"}, {c.inside, "old"}, {c.file, "NEW!"}};
        EXPECT_EQ(r.output,
                  change_line(c.replaces ? "Remplacement" : "Ajout", c.file,
                              2 + 22 * (expected_members.size() + 1) + 3 + (c.replaces ? 0 : 3),
                              4) +
                      total_line(expected_members.size(), c.replaces ? 7 : 10))
            << c.file;
        EXPECT_EQ(read_file(work / "x.grp"), archive_bytes(expected_members)) << c.file;
        fs::remove(work / "upper" / c.file);
    }
    write_file(work / "upper" / "caf\xE9.txt", "1");
    write_file(work / "upper" / "CAF\xC9.TXT", "2");
    const std::string before = read_file(work / "x.grp");
    const run_result two = sheaf({"-u", "x.grp", "upper/caf\xE9.txt", "upper/CAF\xC9.TXT"});
    EXPECT_EQ(two.status, 1);
    EXPECT_EQ(two.errors, "Nom de membre en double : CAF\xC9.TXT (fichiers upper/caf\xE9.txt et "
                          "upper/CAF\xC9.TXT) !!!\n");
    EXPECT_EQ(read_file(work / "x.grp"), before);
}
#endif

TEST_F(Change, DeleteKeepsTheOrderOfTheOthers) {
    const run_result r = sheaf({"--delete", "x.grp", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, change_line("Suppression", "b", 2 + 22 * 4 + 3, 2) + total_line(2, 4));
    EXPECT_EQ(read_file(work / "x.grp"), archive_bytes({{"a", "111"}, {"c", "3"}}));
}

// An archive of the sentinel alone: unsheaf reads 0 members and the check passes.
TEST_F(Change, DeletingEveryMemberLeavesTheSentinelAlone) {
    const run_result r = sheaf({"-d", "x.grp", "c", "a", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(work / "x.grp"), archive_bytes({}));
    EXPECT_EQ(run_unsheaf(work, {"x.grp"}).output, banner + total_line(0, 0));
    EXPECT_EQ(sheaf({"--check", "x.grp"}).status, 0);
}

// Bytes that no member holds are remarks: the archive is changed, into sheaf's own layout.
TEST_F(Change, RemarksDoNotRefuseAndTheirBytesAreDropped) {
    write_file(work / "x.grp", little_endian_16(3) + entry_record("a", 72, ' ') +
                                   entry_record("c", 76) + entry_record(sentinel, 77) + "gap!" +
                                   "abcd" + "c" + "trailing");
    const run_result r = sheaf({"-u", "x.grp", "new/d"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(work / "x.grp"), archive_bytes({{"a", "abcd"}, {"c", "c"}, {"d", "dd"}}));
}

#ifndef _WIN32
// The archive keeps its permission bits; it is a new file, so hard links keep the old one.
TEST_F(Change, TheArchiveKeepsItsModeAndHardLinksTheOldBytes) {
    chmod((work / "x.grp").c_str(), 0640);
    fs::create_hard_link(work / "x.grp", work / "lien.grp");
    const run_result r = sheaf({"-d", "x.grp", "a"});
    EXPECT_EQ(r.status, 0);
    struct stat state {};
    ASSERT_EQ(stat((work / "x.grp").c_str(), &state), 0);
    EXPECT_EQ(state.st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(work / "lien.grp"), archive_bytes(abc));
    EXPECT_EQ(read_file(work / "x.grp"), archive_bytes({{"b", "22"}, {"c", "3"}}));
}

TEST_F(Change, AWriteFailingPartWayLeavesTheOldArchive) {
    write_file(work / "new" / "gros", random_bytes(1 << 20, 12));
    const file_map before = files_in(work);
    const run_result r = sheaf({"-u", "x.grp", "new/gros"}, 64 * 1024);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(
        r.errors,
        "Erreur d'ecriture du fichier x.grp : fichier trop gros pour ce systeme de fichiers !!!\n");
    EXPECT_TRUE(files_in(work) == before);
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
    write_file(work / "new" / "gros", random_bytes(300000, 13));
    const std::string old_archive = archive_bytes(abc);
    const std::string new_archive = archive_bytes(
        {{"a", "111"}, {"b", "NEWB"}, {"c", "3"}, {"gros", random_bytes(300000, 13)}});
    int killed = 0;
    for (const std::string call : {"openat", "newfstatat", "fstat", "linkat", "rename", "fsync",
                                   "close", "copy_file_range", "write", "unlink"}) {
        for (int n = 1;; ++n) {
            for (const auto& e : fs::directory_iterator(work)) {
                if (e.path().filename() != "new") {
                    fs::remove(e.path());
                }
            }
            write_file(work / "x.grp", old_archive);
            const run_result r =
                sheaf({"-u", "x.grp", "new/b", "new/gros"}, 0,
                      {"strace", "-f", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                       "inject=" + call + ":signal=KILL:when=" + std::to_string(n)});
            const std::string archive = read_file(work / "x.grp");
            EXPECT_TRUE(archive == old_archive || archive == new_archive) << call << " " << n;
            int others = 0;
            for (const auto& e : fs::directory_iterator(work)) {
                const std::string name = e.path().filename().string();
                others += name != "x.grp" && name != "new";
            }
            EXPECT_LE(others, 1) << call << " " << n;
            if (r.status == 0) {
                EXPECT_TRUE(archive == new_archive);
                EXPECT_EQ(others, 0);
                break;
            }
            ++killed;
            ASSERT_LT(n, 100) << call;
        }
    }
    EXPECT_GT(killed, 10);
}
#endif

// Every refusal: status 1, the message, nothing on standard output, the folder as it was.
struct refusal_case {
    const char* name;
    std::string archive; // "" for the archive of a, b and c
    std::vector<std::string> arguments;
    std::string errors;
};

void PrintTo(const refusal_case& c, std::ostream* os) {
    *os << c.name;
}

class ChangeRefusals : public Change, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(ChangeRefusals, LeaveTheFolderAsItWas) {
    const refusal_case& c = GetParam();
    if (!c.archive.empty()) {
        write_file(work / "x.grp", c.archive);
    }
    fs::create_directories(work / "dossier" / "dedans");
    fs::create_hard_link(work / "x.grp", work / "lien");
    const file_map before = files_in(work);
    const run_result r = sheaf(c.arguments);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.errors, c.errors);
    EXPECT_TRUE(files_in(work) == before);
}

std::string malformed(const std::string& reason) {
    return "L'archive x.grp n'est pas bien formee (" + reason +
           ") : voir sheaf --check x.grp !!!\n";
}

INSTANTIATE_TEST_SUITE_P(
    Change, ChangeRefusals,
    ::testing::Values(
        refusal_case{"MissingMember",
                     "",
                     {"-d", "x.grp", "a", "zz"},
                     "Membre absent de l'archive : zz !!!\n"},
        refusal_case{"NoArchive",
                     "",
                     {"-u", "absent.grp", "new/d"},
                     "Erreur d'acces au fichier absent.grp : fichier introuvable (-c en cree une) "
                     "!!!\n"},
        refusal_case{"DuplicateNames",
                     archive_bytes({{"x", "1"}, {"x", "2"}}),
                     {"-d", "x.grp", "x"},
                     malformed("entree 2, meme nom que l'entree 1")},
        refusal_case{"CutInTheDirectory",
                     little_endian_16(3) + entry_record("a", 68),
                     {"-u", "x.grp", "new/d"},
                     malformed("le fichier finit dans son compte ou son repertoire")},
        refusal_case{"NoSentinel",
                     little_endian_16(1) + entry_record("a", 24) + "1",
                     {"-u", "x.grp", "new/d"},
                     malformed("aucune sentinelle")},
        refusal_case{"RefusedName",
                     "",
                     {"-u", "x.grp", "new/d", "a b"},
                     "Nom de membre refuse pour le fichier a b : octet nul ou blanc !!!\n"},
        refusal_case{"TwoFilesOfOneName",
                     "",
                     {"-u", "x.grp", "new/b", "new/../new/b"},
                     "Nom de membre en double : b (fichiers new/b et new/../new/b) !!!\n"},
        refusal_case{"MissingFile",
                     "",
                     {"-u", "x.grp", "new/absent"},
                     "Erreur d'acces au fichier new/absent : fichier introuvable !!!\n"},
        refusal_case{"TheArchiveItself",
                     "",
                     {"-u", "x.grp", "lien"},
                     "Le fichier lien est l'archive elle-meme !!!\n"},
        refusal_case{"DeleteNeedsAMember",
                     "",
                     {"-d", "x.grp"},
                     "Il manque les membres a retirer !!!\n" + std::string(sheaf_usage)}),
    [](const auto& info) { return std::string(info.param.name); });

// The count and the end of the data are those of the new archive: 65,533 members and two new
// files are too many, and data ending past 2^32 - 1 is refused from the sizes alone.
TEST_F(Change, TheNewArchiveMustFitTheFormat) {
    std::vector<std::string> names;
    std::vector<std::uint64_t> sizes;
    for (int i = 0; i < 65533; ++i) {
        names.push_back(std::to_string(i));
        sizes.push_back(0);
    }
    write_file(work / "x.grp", directory_bytes(names, sizes));
    const std::string full = read_file(work / "x.grp");
    run_result r = sheaf({"-u", "x.grp", "new/b", "new/d"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors, "Trop de fichiers : 65535 pour 65534 au plus !!!\n");
    EXPECT_TRUE(read_file(work / "x.grp") == full);

    write_file(work / "x.grp", archive_bytes(abc));
    write_file(work / "new" / "gros", "");
    fs::resize_file(work / "new" / "gros", 0xFFFFFFFFu - 2 - 22 * 4 - 5);
    r = sheaf({"-u", "x.grp", "new/gros"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors, "Archive trop grande : les donnees finiraient apres l'octet "
                        "4294967295 !!!\n");
    EXPECT_EQ(read_file(work / "x.grp"), archive_bytes(abc));
    fs::remove(work / "new" / "gros");
}

} // namespace
