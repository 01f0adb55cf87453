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

using file_map = std::map<std::string, std::string>;

// Commands run with work as the current folder while the archive sits one level up in base, so
// files_in(work) compared with an exact map shows all that a run wrote, a stray temporary file
// included. A test calls archive() first, then sheaf(), then compares status, both streams and
// files.
class Reading : public scratch_work_test<> {
  protected:
    // sheaf from the work folder, the archive beside it as ../g.grp.
    run_result sheaf(const std::vector<std::string>& arguments, std::uint64_t size_limit = 0,
                     const std::vector<std::string>& wrapper = {}, bool binary = false) {
        // The order of the parameters follows how often tests need them: plain runs give the
        // arguments alone, and a run that needs a wrapper must pass 0 for size_limit first.
        run_options options;
        options.program = tool::sheaf;
        options.binary = binary;
        options.size_limit = size_limit;
        // A wrapper is the command put before the program: with {"sh", "-c", script}, the script
        // finds sheaf as $0 and its arguments as $@.
        options.wrapper = wrapper;
        return run_tool(work, arguments, options);
    }

    // Writes in base, not work: the archive then never has to appear in the maps of expected
    // files. A test may call it again to change the archive between runs.
    void archive(const std::string& bytes) { write_file(base / "g.grp", bytes); }
};

// The line on standard error for a name asked for that the directory does not hold. Tests join
// such lines in the order expected, so the final newline belongs to it.
std::string absent(const std::string& name) {
    return "Membre absent de l'archive : " + name + " !!!\n";
}

// The line for a member left out by -k because its name is taken; it comes with status 1.
std::string kept_line(const std::string& name) {
    return "Le fichier " + name + " existe deja, il est garde !!!\n";
}

// Three members and the sentinel make 4 entries of 22 bytes after a count of 2 bytes, so the data
// begin at 2 + 4 * 22 = 90 (0x5A): a at 90, bb at 91, ccc at 93 (0x5D), 6 bytes in all. The
// listing and the check rely on these numbers.
const std::string three_small_members = archive_bytes({{"a", "1"}, {"bb", "22"}, {"ccc", "333"}});

// Runs the short options first, then the long ones, so that both spellings are covered by one
// archive.
TEST_F(Reading, ListsNamesAndWithVerboseSizesAndOffsets) {
    archive(three_small_members);
    const run_result r = sheaf({"-t", "../g.grp"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(r.output, "a\nbb\nccc\n");
    // The names are given as ccc then a, but the listing follows the directory: choosing members
    // filters them and does not reorder them.
    const run_result v = sheaf({"--list", "--verbose", "../g.grp", "ccc", "a"});
    EXPECT_EQ(v.status, 0);
    // The columns are fixed: size right-aligned in 10, two spaces, offset in 8 hexadecimal digits,
    // two spaces, then the name from column 22. as_unsheaf_does and the Agreement test cut lines
    // at these same places, so a change of layout must reach them too.
    EXPECT_EQ(v.output, "         1  0000005A  a\n"
                        "         3  0000005D  ccc\n");
    EXPECT_TRUE(files_in(work).empty());
}

// Two runs into one folder: the first with a name that the archive lacks, the second of all
// members over what the first left.
TEST_F(Reading, ExtractsBeneathTheFolderGivenOnlyTheMembersNamed) {
    archive(three_small_members);
    fs::create_directory(work / "dest");
    // A missing name costs the status but not the other members: a and ccc are still written, and
    // -v names them in the order of the archive, not of the arguments.
    const run_result r = sheaf({"-xv", "-C", "dest", "../g.grp", "ccc", "nope", "a"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "a\nccc\n");
    EXPECT_EQ(r.errors, absent("nope"));
    EXPECT_EQ(files_in(work), (file_map{{"dest/a", "1"}, {"dest/ccc", "333"}}));

    // dest already holds a and ccc: without -k they are replaced without a word, and bb joins
    // them. No -v here, hence the empty output.
    const run_result all = sheaf({"--extract", "--directory=dest", "../g.grp"});
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(all.output, "");
    EXPECT_EQ(files_in(work), (file_map{{"dest/a", "1"}, {"dest/bb", "22"}, {"dest/ccc", "333"}}));
}

// The two ways the argument of -C can be wrong, nothing there and a plain file there, give the
// same message.
TEST_F(Reading, TheFolderMustExistAndBeAFolder) {
    archive(three_small_members);
    write_file(work / "fichier", "f");
    for (const std::string folder : {"absent", "fichier"}) {
        const run_result r = sheaf({"-x", "-C", folder, "../g.grp"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.errors, "Le dossier " + folder + " n'existe pas ou n'est pas un dossier !!!\n");
        // The file given as a folder keeps its byte, and no member lands in work instead of the
        // folder refused.
        EXPECT_EQ(files_in(work), (file_map{{"fichier", "f"}}));
    }
}

// bb is the middle member, so the result shows that extraction goes on after a file it keeps.
TEST_F(Reading, KeepOldFilesLeavesThemAndReportsEach) {
    archive(three_small_members);
    write_file(work / "bb", "old");
    const run_result r = sheaf({"-x", "-k", "../g.grp"});
    // Status 1 although nothing failed to be written: a member asked for was not extracted, and a
    // script must be able to tell.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors, kept_line("bb"));
    EXPECT_EQ(files_in(work), (file_map{{"a", "1"}, {"bb", "old"}, {"ccc", "333"}}));
}

TEST_F(Reading, ToStandardOutputTheBytesAloneAndNothingCreated) {
    // Random bytes hold CR LF pairs and lone LFs: none may change.
    const std::string big = random_bytes(3 << 20, 7) + "\r\n\n";
    // The large member stands between two small ones, so that a byte lost or added at either of
    // its ends shows in the joined output.
    archive(archive_bytes({{"a", "1"}, {"gros", big}, {"ccc", "333"}}));
    // The last argument asks for binary output: a conversion of line ends on the test's own side
    // would spoil the comparison.
    const run_result r = sheaf({"-xO", "../g.grp"}, 0, {}, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.errors, "");
    // EXPECT_TRUE on a comparison, since EXPECT_EQ would print both strings of 3 MiB when they
    // differ.
    EXPECT_TRUE(r.output == "1" + big + "333");
    const run_result chosen = sheaf({"-x", "--to-stdout", "../g.grp", "ccc", "a"}, 0, {}, true);
    // The archive's order again, with nothing between members: "1" from a, then "333" from ccc.
    EXPECT_EQ(chosen.output, "1333");
    EXPECT_TRUE(files_in(work).empty());
}

#ifndef _WIN32
// Links on the way to the folder given are the user's own, and followed.
TEST_F(Reading, TheFolderMayBeReachedThroughALink) {
    // The link is the folder named by -C itself. A link met further on, inside a member's name, is
    // refused: see ExtractRefusalsLeaveEverythingElseAsItWas.
    archive(three_small_members);
    fs::create_directory(base / "ailleurs");
    fs::create_directory_symlink(base / "ailleurs", work / "lien");
    const run_result r = sheaf({"-x", "-C", "lien", "../g.grp", "bb"});
    EXPECT_EQ(r.status, 0);
    // Looks in the folder linked to, by its own path, so the test does not depend on how files_in
    // treats links.
    EXPECT_EQ(files_in(base / "ailleurs"), (file_map{{"bb", "22"}}));
}

// Into a pipe, where the kernel copies with sendfile rather than copy_file_range.
TEST_F(Reading, ToStandardOutputThroughAPipe) {
    const std::string big = random_bytes(3 << 20, 8);
    // A small member after the large one shows that the copy of the first ends where it should and
    // the second begins there.
    archive(archive_bytes({{"gros", big}, {"b", "b"}}));
    // The shell runs sheaf with its output going to cat, so sheaf's standard output is a pipe
    // whatever run_tool uses to collect the result. A pipeline's status is that of its last
    // command, here cat, so it is the bytes compared below that show the copy whole.
    const run_result r = sheaf({"-xO", "../g.grp"}, 0, {"sh", "-c", "\"$0\" \"$@\" | cat"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.output == big + "b");
}

// A replaced file is a new file: hard links to the old one keep its bytes, and the new one has
// the mode a new file gets.
TEST_F(Reading, HardLinksToAReplacedFileKeepTheOldBytes) {
    archive(three_small_members);
    // The old file gets a second name before the run. Writing into it in place would change what
    // lien reads; a new file put under the name a leaves lien with the old bytes.
    write_file(work / "a", "old a");
    fs::create_hard_link(work / "a", work / "lien");
    // A mode unlike the one expected later, so that a mode carried over from the old file would
    // show.
    chmod((work / "a").c_str(), 0600);
    // The child process inherits the mask, so it is fixed here to make the mode predictable: 0666
    // without 022 is 0644. It is put back right after the run, before the checks, as a failed
    // ASSERT leaves the function at once.
    const mode_t mask = umask(022);
    const run_result r = sheaf({"-x", "../g.grp", "a"});
    umask(mask);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(files_in(work), (file_map{{"a", "1"}, {"lien", "old a"}}));
    struct stat state {};
    ASSERT_EQ(stat((work / "a").c_str(), &state), 0);
    // The mask 07777 drops the file type bits that st_mode also holds.
    EXPECT_EQ(state.st_mode & 07777, 0644u);
    // One link: a and lien no longer name the same file.
    EXPECT_EQ(state.st_nlink, 1u);
}

// A write that fails part way: the old file stays as it was and no temporary file remains.
TEST_F(Reading, AWriteFailingPartWayLeavesTheOldFile) {
    const std::string big = random_bytes(1 << 20, 9);
    archive(archive_bytes({{"petit", "p"}, {"gros", big}}));
    write_file(work / "gros", "old");
    const run_result r = sheaf({"-x", "../g.grp"}, 64 * 1024);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.errors,
        "Erreur d'ecriture du fichier gros : fichier trop gros pour ce systeme de fichiers !!!\n");
    EXPECT_EQ(files_in(work), (file_map{{"gros", "old"}, {"petit", "p"}}));
}

// The refusals of unsheaf hold beneath the folder given: never the archive itself, never a
// folder or what a link points to, no link on the way; the other members are written.
TEST_F(Reading, ExtractRefusalsLeaveEverythingElseAsItWas) {
    write_file(base / "dehors", "outside");
    fs::create_directories(work / "dest" / "dossier");
    fs::create_symlink(base / "dehors", work / "dest" / "lien");
    fs::create_directory_symlink("dossier", work / "dest" / "via");
    const std::string bytes = archive_bytes({{"g.grp", "new"},
                                             {"dossier", "d"},
                                             {"lien", "L"},
                                             {"via/f", "v"},
                                             {"../up", "u"},
                                             {"ok", "ok"}});
    write_file(work / "dest" / "g.grp", bytes);
    const run_result r = sheaf({"-x", "-C", "dest", "dest/g.grp"});
    EXPECT_EQ(r.status, 1);
    // Each with why: the archive itself, a folder, a link on the way, a name that would leave
    // the folder.
    EXPECT_EQ(r.errors,
              "Erreur d'ecriture du fichier g.grp : un fichier qui n'est pas a remplacer a ce nom "
              "!!!\n"
              "Erreur d'ecriture du fichier dossier : c'est un dossier !!!\n"
              "Erreur d'ecriture du fichier via/f : trop de liens symboliques !!!\n"
              "Erreur d'ecriture du fichier ../up : nom de fichier refuse sur ce systeme !!!\n");
    EXPECT_EQ(files_in(work),
              (file_map{{"dest/g.grp", bytes}, {"dest/lien", "L"}, {"dest/ok", "ok"}}));
    EXPECT_EQ(read_file(base / "dehors"), "outside");
    EXPECT_TRUE(fs::is_directory(work / "dest" / "dossier"));
    EXPECT_TRUE(fs::is_empty(work / "dest" / "dossier"));
}

// A name that ends in a folder fails as the open of it for writing would, not with whatever
// code an earlier call left behind.
TEST_F(Reading, NamesEndingInAFolderSayTheyAreFolders) {
    fs::create_directories(work / "sub");
    const std::string bytes =
        archive_bytes({{".", "d"}, {"sub/", "s"}, {"sub/.", "p"}, {"ok", "k"}});
    write_file(work / "g.grp", bytes);
    const run_result r = sheaf({"-x", "g.grp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors, "Erreur d'ecriture du fichier . : c'est un dossier !!!\n"
                        "Erreur d'ecriture du fichier sub/ : c'est un dossier !!!\n"
                        "Erreur d'ecriture du fichier sub/. : c'est un dossier !!!\n");
    EXPECT_EQ(files_in(work), (file_map{{"g.grp", bytes}, {"ok", "k"}}));
}

// Asks the shell to run strace once; a status other than 0, as when the command is not found,
// makes the tests that depend on it skip instead of fail. Its output is thrown away to keep the
// test log readable.
bool strace_present() {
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
    if (!strace_present()) {
        GTEST_SKIP() << "strace is not installed";
    }
    // A small member, read through a block, and a large one, copied inside the kernel.
    archive(archive_bytes({{"a", "abc"}, {"big", random_bytes(200000, 12)}}));
    const std::vector<std::string> cut{"strace", "-f",
                                       "-o",     "/dev/null",
                                       "-P",     (base / "g.grp").string(),
                                       "-e",     "trace=pread64,copy_file_range,sendfile",
                                       "-e",     "inject=pread64:retval=0:when=2+",
                                       "-e",     "inject=copy_file_range:retval=0",
                                       "-e",     "inject=sendfile:retval=0"};
    const std::string failures = "Erreur d'ecriture du fichier a : erreur d'entree-sortie !!!\n"
                                 "Erreur d'ecriture du fichier big : erreur d'entree-sortie !!!\n";
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-x", "../g.grp"}, {"-xO", "../g.grp"}}) {
        fs::remove_all(work);
        fs::create_directory(work);
        const run_result r = sheaf(arguments, 0, cut, true);
        EXPECT_EQ(r.status, 1) << arguments[0];
        EXPECT_EQ(r.output, "") << arguments[0];
        EXPECT_EQ(r.errors, failures) << arguments[0];
        EXPECT_TRUE(files_in(work).empty()) << arguments[0];
    }
}

// A kill at each system call in turn, of each kind that the extraction makes: every member's
// file is as it was or whole, and at most one temporary file, the member's in progress, is left.
TEST_F(Reading, AKillAtAnyCallLeavesEachFileOldOrWhole) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the leak checker cannot run under strace, and fails every run";
#endif
    if (!strace_present()) {
        GTEST_SKIP() << "strace is not installed";
    }
    // Members chosen for their different paths: a large one with an old file, one with no old file
    // (neuf), an empty one, and one of a few kilobytes.
    const std::vector<member> members{{"a", random_bytes(200000, 10)},
                                      {"neuf", "new"},
                                      {"vide", ""},
                                      {"c", random_bytes(5000, 11)}};
    archive(archive_bytes(members));
    // autre is no member of the archive: it must hold "x" after every kill. It also explains the
    // count of 5 files at the end: four members and autre.
    const file_map old_files{{"a", "old a"}, {"vide", "old vide"}, {"c", "old c"}, {"autre", "x"}};
    // One list for more than one way of doing the work. A call that the run never makes does no
    // harm: its first round ends with status 0 and the loop goes to the next call.
    const std::vector<std::string> calls{"openat",  "newfstatat",      "linkat",   "renameat",
                                         "close",   "copy_file_range", "unlinkat", "write",
                                         "pread64", "renameat2"};
    int killed = 0;
    for (const std::string& call : calls) {
        // n is the call at which the kill falls: the first openat, then the second, and so on. The
        // loop has no end of its own; it stops when the run makes fewer than n such calls and so
        // finishes unharmed.
        for (int n = 1;; ++n) {
            // Every round starts from the same old files, or the whole files of one round would
            // hide a loss in the next.
            fs::remove_all(work);
            fs::create_directory(work);
            for (const auto& [name, bytes] : old_files) {
                write_file(work / name, bytes);
            }
            // The run is traced for the one call and killed at its nth occurrence. SIGKILL cannot
            // be caught, so no cleanup by the tool can run: what is left on disk is what the order
            // of its calls guarantees.
            const run_result r =
                sheaf({"-x", "../g.grp"}, 0,
                      {"strace", "-f", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                       "inject=" + call + ":signal=KILL:when=" + std::to_string(n)});
            const file_map after = files_in(work);
            int temporaries = 0;
            // Judges what is there after the kill: a name with a leading dot counts as temporary,
            // since no member and no old file has one; any other file must have either a member's
            // full contents or its old ones.
            for (const auto& [name, bytes] : after) {
                const auto old = old_files.find(name);
                bool is_whole = false;
                // Compares name and bytes together, so the contents of one member under the name
                // of another do not pass.
                for (const member& m : members) {
                    is_whole = is_whole || (m.name == name && m.contents == bytes);
                }
                if (name[0] == '.') {
                    ++temporaries;
                } else {
                    // For neuf, which has no old file, whole is the one state allowed when the
                    // file exists; for autre, the old one.
                    EXPECT_TRUE(is_whole || (old != old_files.end() && old->second == bytes))
                        << name << " after a kill at " << call << " " << n;
                }
            }
            // More than one would mean that a member was begun before the file of the one before
            // it had been put in place or removed.
            EXPECT_LE(temporaries, 1) << call << " " << n;
            // Status 0 means that the kill never came. The folder must then hold the full result,
            // with no temporary file, and this call has been tried at all its occurrences.
            if (r.status == 0) {
                EXPECT_EQ(after.size(), 5u);
                break;
            }
            ++killed;
            // Keeps a run that fails for some other reason from looping for ever, as its status
            // would never be 0.
            ASSERT_LT(n, 200) << call;
        }
    }
    // Shows that the kills took place: had the injection no effect, each call would end at n = 1
    // with nothing killed and the checks above would pass for nothing.
    EXPECT_GT(killed, 10);
}
#endif

// Damaged archives: every one lists with the members and sizes that unsheaf shows, and
// extracts into the same files.
struct agreement_case {
    // Also the end of the test's name, so it must be letters and digits, and differ from the
    // others.
    const char* name;
    // The bytes of the archive, built by hand where archive_bytes, which makes well-formed ones,
    // cannot give the damage wanted.
    std::string archive;
};

// Without it googletest would print the parameter in its own way, raw bytes; the name is enough to
// find the case.
void PrintTo(const agreement_case& c, std::ostream* os) {
    *os << c.name;
}

// Reading is already a test fixture, so the parameter comes through WithParamInterface, not
// TestWithParam, which would bring in a second ::testing::Test.
class Agreement : public Reading, public ::testing::WithParamInterface<agreement_case> {};

// unsheaf's listing lines, rebuilt from sheaf -tv's.
std::string as_unsheaf_does(const std::string& list) {
    // Takes each line apart at the fixed columns of -tv and writes it again in unsheaf's words.
    // For "         1  0000005A  a": size 1 from columns 0 to 9, offset 0x5A from 12 to 19, name a
    // from 22.
    std::string lines;
    std::size_t start = 0;
    while (start < list.size()) {
        const std::size_t end = list.find('\n', start);
        // Relies on every line ending with a newline; that is what makes start = end + 1 move on
        // to the next line or to the end.
        const std::string line = list.substr(start, end - start);
        start = end + 1;
        // Ten columns are enough for the largest 32-bit size, 4294967295, so a wrapped size is
        // read whole.
        const auto size = static_cast<std::uint32_t>(std::stoul(line.substr(0, 10)));
        const auto offset = static_cast<std::uint32_t>(std::stoul(line.substr(12, 8), nullptr, 16));
        lines += "Fichier: " + line.substr(22) + " \t Position: " + hex(offset) +
                 " Taille: " + std::to_string(size) + " \n";
    }
    // unsheaf prints its banner before the list and sheaf does not, so it is added here, even when
    // no line follows.
    return banner + lines;
}

// unsheaf, run on the same bytes, is the reference: no expected listing is written in the cases,
// so a new case needs a name and an archive alone.
TEST_P(Agreement, ListAndExtractReadAsUnsheafDoes) {
    archive(GetParam().archive);
    // Both listings come before the extractions, while work is still empty.
    const run_result list = sheaf({"-tv", "../g.grp"});
    const run_result reference = run_unsheaf(work, {"../g.grp", "/L"});

    const run_result extraction = sheaf({"-x", "../g.grp"});
    // The files are read into memory before work is emptied for unsheaf, so both tools start from
    // an empty folder.
    const file_map by_sheaf = files_in(work);
    fs::remove_all(work);
    fs::create_directory(work);
    const run_result by_unsheaf = run_unsheaf(work, {"../g.grp"});
    EXPECT_TRUE(by_sheaf == files_in(work));
    // Whole means no report of a member not written or cut short.
    const bool whole = by_unsheaf.status == 0 && by_unsheaf.output.find("!!!") == std::string::npos;
    // sheaf reports by its status what unsheaf may say in its text alone, which is why the
    // reference's output is searched for "!!!" as well.
    EXPECT_EQ(extraction.status, whole ? 0 : 1);

    // The same members listed; an archive whose members run past its end is not healthy.
    bool cut = false;
    // Sums in 64 bits on purpose. In WrappedSize, A is at 70 with size 68 - 70, which wraps to
    // 4294967294: the sum 4294967364 is past the end of the 70 bytes, whereas in 32 bits it would
    // wrap to 68 and seem to fit.
    for (std::size_t start = 0; start < list.output.size();) {
        const std::size_t end = list.output.find('\n', start);
        const std::string line = list.output.substr(start, end - start);
        start = end + 1;
        const std::uint64_t size = std::stoull(line.substr(0, 10));
        const std::uint64_t offset = std::stoull(line.substr(12, 8), nullptr, 16);
        cut = cut || offset + size > GetParam().archive.size();
    }
    // Reads as (reference.status == 0 && !cut) ? 0 : 1. DataPastTheEnd is such a cut: its member
    // ends at 146 in an archive of 56 bytes, so the members are listed but the status is 1.
    EXPECT_EQ(list.status, reference.status == 0 && !cut ? 0 : 1);
    if (reference.status == 0) {
        // unsheaf ends with a total that sheaf's listing lacks, so the comparison stops before it;
        // rfind takes the last place where that text stands.
        EXPECT_EQ(as_unsheaf_does(list.output),
                  reference.output.substr(0, reference.output.rfind("\nTotal:")));
    } else {
        // Where unsheaf fails on the archive, sheaf may not print the part of the listing it could
        // have read.
        EXPECT_EQ(list.output, "");
    }
}

// Offsets follow from the layout, 2 bytes and 22 per entry: 46 ends a directory of two entries, 68
// of three, 90 of four. In LongNameOverTheOffset the name has no room to end before the offset, so
// its letters O, P, Q, R are read as 0x5251504F, and a sentinel 7 further on gives a size of 7.
// LeadingWhitespace shifts the second entry by 4 bytes; NameStartingWithNul has a first record of
// 24 bytes, so its directory ends at 48 (0x30).
INSTANTIATE_TEST_SUITE_P(
    Damaged, Agreement,
    ::testing::Values(
        agreement_case{"WellFormed", three_small_members},
        agreement_case{"SentinelMidDirectory",
                       little_endian_16(4) + entry_record("P", 90) + entry_record(sentinel, 92) +
                           entry_record("Q", 92) + entry_record("R", 95) + "ppqqqrr"},
        agreement_case{"DataPastTheEnd", little_endian_16(2) + entry_record("court", 46) +
                                             entry_record(sentinel, 146) + "0123456789"},
        agreement_case{"WrappedSize", little_endian_16(3) + entry_record("A", 70) +
                                          entry_record("B", 68) + entry_record(sentinel, 70) +
                                          "bb"},
        agreement_case{"NoSentinel", little_endian_16(2) + entry_record("a", 46) +
                                         entry_record("b", 48) + "aabbb"},
        agreement_case{"TwoOfOneName", archive_bytes({{"x", "first"}, {"x", "second"}})},
        agreement_case{"LongNameOverTheOffset", little_endian_16(2) + letters(20) + '\0' + "x" +
                                                    entry_record(sentinel, 0x5251504F + 7)},
        agreement_case{"LeadingWhitespace", little_endian_16(3) + entry_record("a", 10) +
                                                "\r\n\t " + entry_record("b", 20) +
                                                entry_record(sentinel, 26)},
        agreement_case{"NameStartingWithNul", little_endian_16(2) + std::string("\0z", 2) +
                                                  std::string(14, '\0') + little_endian_32(0x30) +
                                                  std::string(4, '\0') +
                                                  entry_record(sentinel, 0x38)},
        agreement_case{"RefusedNames", archive_bytes({{"/abs", "1"}, {"../up", "2"}, {"ok", "5"}})},
        agreement_case{"NameInAFolderThatIsNotThere",
                       archive_bytes({{"nosub/f", "1"}, {"ok", "2"}})},
        agreement_case{"CountZero", std::string(2, '\0')},
        agreement_case{"CutInsideTheDirectory", little_endian_16(2) + entry_record("a", 46)},
        agreement_case{"CutInsideTheCount", std::string(1, '\1')}),
    [](const auto& info) { return std::string(info.param.name); });

// The check: each finding on one line, and the status.
struct check_case {
    // Used for the test's name, as in agreement_case.
    const char* name;
    std::string archive;
    std::string output; // without -v, then with it
    std::string verbose;
    // The same with and without -v: remarks alone leave it at 0, an error makes it 1.
    int status;
};

void PrintTo(const check_case& c, std::ostream* os) {
    *os << c.name;
}

// Takes archive() and sheaf() from Reading, and the parameter from the interface, as Agreement
// does.
class Check : public Reading, public ::testing::WithParamInterface<check_case> {};

// Runs the check twice on one archive, since -v may add remarks but must change neither the errors
// found nor the status.
TEST_P(Check, PrintsEachFindingAndTheStatus) {
    const check_case& c = GetParam();
    archive(c.archive);
    const run_result r = sheaf({"--check", "../g.grp"});
    EXPECT_EQ(r.status, c.status);
    // Findings are the result asked for, not failures of the run, so they go to standard output
    // even when the status is 1.
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(r.output, c.output);
    const run_result v = sheaf({"--check", "-v", "../g.grp"});
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.output, c.verbose);
    // A check must write no member, whatever the state of the archive.
    EXPECT_TRUE(files_in(work).empty());
}

// The last line for three_small_members: 1 + 2 + 3 = 6 bytes. It serves with and without -v, as
// there is no remark to hide.
const std::string clean = "../g.grp : aucune erreur, 3 fichiers, 6 octets\n";

// The last line when there are errors. The plural starts at 2, so 0 takes the singular:
// errors_line(1) gives "1 erreur, 0 remarque". Remarks are counted here even without -v, when
// their own lines are not printed. An archive that ends inside its count or directory has a
// shorter last line, which those cases write out.
std::string errors_line(unsigned n, unsigned remarks = 0) {
    return "../g.grp : " + std::to_string(n) + (n > 1 ? " erreurs, " : " erreur, ") +
           std::to_string(remarks) + (remarks > 1 ? " remarques\n" : " remarque\n");
}

// A well-formed archive of one member "a" of one byte, with one change at byte `byte`.
std::string one_member(std::size_t byte = 0, char value = 0) {
    // The archive is 2 + 2 * 22 + 1 = 47 bytes, so byte must stay below 47.
    std::string bytes = archive_bytes({{"a", "1"}});
    // 0 stands for no change; the first byte, part of the count, therefore cannot be altered this
    // way.
    if (byte > 0) {
        bytes[byte] = value;
    }
    return bytes;
}

// An error about a name points to the start of its entry, 2 + 22 * (k - 1) for entry k: 24 for the
// second, 46 for the third. An error about a position points 14 bytes further, where the offset
// is: 16 for the first, 38 for the second. In GapAndTrailingBytes the directory ends at 46 and the
// data begin at 50, hence a gap of 4 bytes; the sentinel says 51, and "tail" is the 4 bytes after
// it. When adding a case, work out these numbers from the layout.
INSTANTIATE_TEST_SUITE_P(
    Findings, Check,
    ::testing::Values(
        check_case{"Clean", three_small_members, clean, clean, 0},
        check_case{"CutInsideTheCount", std::string(1, '\1'),
                   "Erreur a l'octet 1 : le fichier finit dans son compte d'entrees\n"
                   "../g.grp : 1 erreur\n",
                   "Erreur a l'octet 1 : le fichier finit dans son compte d'entrees\n"
                   "../g.grp : 1 erreur\n",
                   1},
        check_case{"CutInsideTheDirectory", little_endian_16(3) + entry_record("a", 68),
                   "Erreur, entree 2 a l'octet 24 : le fichier finit dans le repertoire, qui "
                   "compte 3 entrees\n../g.grp : 1 erreur\n",
                   "Erreur, entree 2 a l'octet 24 : le fichier finit dans le repertoire, qui "
                   "compte 3 entrees\n../g.grp : 1 erreur\n",
                   1},
        check_case{"CountZero", std::string(2, '\0'),
                   "Erreur a l'octet 0 : le compte d'entrees est 0\n" + errors_line(1),
                   "Erreur a l'octet 0 : le compte d'entrees est 0\n" + errors_line(1), 1},
        check_case{"NoSentinel", little_endian_16(1) + entry_record("a", 24) + "1",
                   "Erreur a l'octet 24 : aucune sentinelle\n" + errors_line(1),
                   "Erreur a l'octet 24 : aucune sentinelle\n" + errors_line(1), 1},
        check_case{"SentinelBeforeTheLast",
                   little_endian_16(3) + entry_record("a", 68) + entry_record(sentinel, 69) +
                       entry_record("b", 69) + "1b",
                   "Erreur, entree 2 \"!SENTINEL!\" a l'octet 24 : sentinelle avant la derniere "
                   "entree\n" +
                       errors_line(1),
                   "Erreur, entree 2 \"!SENTINEL!\" a l'octet 24 : sentinelle avant la derniere "
                   "entree\n" +
                       errors_line(1),
                   1},
        check_case{"TwoSentinels",
                   little_endian_16(3) + entry_record("a", 68) + entry_record(sentinel, 69) +
                       entry_record(sentinel, 69) + "1",
                   "Erreur, entree 2 \"!SENTINEL!\" a l'octet 24 : sentinelle avant la derniere "
                   "entree\nErreur a l'octet 0 : 2 sentinelles\n" +
                       errors_line(2),
                   "Erreur, entree 2 \"!SENTINEL!\" a l'octet 24 : sentinelle avant la derniere "
                   "entree\nErreur a l'octet 0 : 2 sentinelles\n" +
                       errors_line(2),
                   1},
        check_case{"WhitespaceBeforeAName",
                   little_endian_16(2) + "  " + entry_record("a", 48) + entry_record(sentinel, 49) +
                       "1",
                   "Erreur, entree 1 \"a\" a l'octet 2 : entree decalee de 2 octets "
                   "d'espacement avant son nom\n" +
                       errors_line(1),
                   "Erreur, entree 1 \"a\" a l'octet 2 : entree decalee de 2 octets "
                   "d'espacement avant son nom\n" +
                       errors_line(1),
                   1},
        check_case{"EmptyName",
                   little_endian_16(2) + std::string("\0z", 2) + std::string(14, '\0') +
                       little_endian_32(48) + std::string(4, '\0') + entry_record(sentinel, 49) +
                       "1",
                   "Erreur, entree 1 \"\" a l'octet 2 : nom vide : l'entree est decalee\n" +
                       errors_line(1),
                   "Erreur, entree 1 \"\" a l'octet 2 : nom vide : l'entree est decalee\n" +
                       errors_line(1),
                   1},
        check_case{"NameOverTwelveBytes",
                   little_endian_16(2) + entry_record("ABCDEFGHIJKLM", 46) +
                       entry_record(sentinel, 47) + "1",
                   "Erreur, entree 1 \"ABCDEFGHIJKLM\" a l'octet 2 : nom de 13 octets, 12 au "
                   "plus : il deborde sur la position\n" +
                       errors_line(1),
                   "Erreur, entree 1 \"ABCDEFGHIJKLM\" a l'octet 2 : nom de 13 octets, 12 au "
                   "plus : il deborde sur la position\n" +
                       errors_line(1),
                   1},
        check_case{"RefusedNames",
                   archive_bytes({{"../up", "1"}, {"CON", "2"}, {"a\\b", "3"}, {"d/f", "4"}}),
                   "Erreur, entree 1 \"../up\" a l'octet 2 : nom refuse a l'extraction sous "
                   "Linux ou Windows\n"
                   "Erreur, entree 2 \"CON\" a l'octet 24 : nom refuse a l'extraction sous "
                   "Linux ou Windows\n"
                   "Erreur, entree 3 \"a\\b\" a l'octet 46 : nom refuse a l'extraction sous "
                   "Linux ou Windows\n"
                   "Erreur, entree 4 \"d/f\" a l'octet 68 : nom refuse a l'extraction sous "
                   "Linux ou Windows\n" +
                       errors_line(4),
                   "Erreur, entree 1 \"../up\" a l'octet 2 : nom refuse a l'extraction sous "
                   "Linux ou Windows\n"
                   "Erreur, entree 2 \"CON\" a l'octet 24 : nom refuse a l'extraction sous "
                   "Linux ou Windows\n"
                   "Erreur, entree 3 \"a\\b\" a l'octet 46 : nom refuse a l'extraction sous "
                   "Linux ou Windows\n"
                   "Erreur, entree 4 \"d/f\" a l'octet 68 : nom refuse a l'extraction sous "
                   "Linux ou Windows\n" +
                       errors_line(4),
                   1},
        check_case{
            "TwoOfOneName", archive_bytes({{"x", "1"}, {"x", "2"}}),
            "Erreur, entree 2 \"x\" a l'octet 24 : meme nom que l'entree 1\n" + errors_line(1),
            "Erreur, entree 2 \"x\" a l'octet 24 : meme nom que l'entree 1\n" + errors_line(1), 1},
        check_case{"NamesEqualButForCase", archive_bytes({{"a.txt", "1"}, {"A.TXT", "2"}}),
                   "Erreur, entree 2 \"A.TXT\" a l'octet 24 : deux membres d'un meme nom sous "
                   "Windows (avec l'entree 1)\n" +
                       errors_line(1),
                   "Erreur, entree 2 \"A.TXT\" a l'octet 24 : deux membres d'un meme nom sous "
                   "Windows (avec l'entree 1)\n" +
                       errors_line(1),
                   1},
        // As Windows folds them in code page 1252: é É, ÿz ŸZ, š Š; ÷ × and ß are no letters'
        // cases.
        check_case{"NamesEqualButForCaseBeyondAscii",
                   archive_bytes({{"\xE9.txt", "1"},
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
                       errors_line(3),
                   "Erreur, entree 2 \"\xC9.TXT\" a l'octet 24 : deux membres d'un meme nom "
                   "sous Windows (avec l'entree 1)\n"
                   "Erreur, entree 4 \"\x9FZ\" a l'octet 68 : deux membres d'un meme nom sous "
                   "Windows (avec l'entree 3)\n"
                   "Erreur, entree 6 \"\x8A\" a l'octet 112 : deux membres d'un meme nom sous "
                   "Windows (avec l'entree 5)\n" +
                       errors_line(3),
                   1},
        check_case{"WrappedSize",
                   little_endian_16(3) + entry_record("A", 70) + entry_record("B", 68) +
                       entry_record(sentinel, 70) + "bb",
                   "Erreur, entree 2 \"B\" a l'octet 38 : position 68 avant celle de l'entree "
                   "precedente (70) : taille repliee\n" +
                       errors_line(1, 1),
                   "Erreur, entree 2 \"B\" a l'octet 38 : position 68 avant celle de l'entree "
                   "precedente (70) : taille repliee\n"
                   "Remarque a l'octet 68 : 2 octets entre le repertoire et les donnees du "
                   "premier membre\n" +
                       errors_line(1, 1),
                   1},
        check_case{"DataInsideTheDirectory",
                   little_endian_16(2) + entry_record("a", 10) + entry_record(sentinel, 20),
                   "Erreur, entree 1 \"a\" a l'octet 16 : donnees a l'octet 10, dans le compte "
                   "ou le repertoire (jusqu'a l'octet 46)\n" +
                       errors_line(1, 1),
                   "Erreur, entree 1 \"a\" a l'octet 16 : donnees a l'octet 10, dans le compte "
                   "ou le repertoire (jusqu'a l'octet 46)\n"
                   "Remarque a l'octet 20 : 26 octets apres la position de la sentinelle\n" +
                       errors_line(1, 1),
                   1},
        check_case{"DataPastTheEnd",
                   little_endian_16(2) + entry_record("court", 46) + entry_record(sentinel, 146) +
                       "0123456789",
                   "Erreur, entree 1 \"court\" a l'octet 16 : donnees de l'octet 46 a l'octet "
                   "146 : finit apres la fin du fichier (56 octets)\n"
                   "Erreur, entree 2 \"!SENTINEL!\" a l'octet 38 : position de la sentinelle 146 "
                   "apres la fin du fichier (56 octets)\n" +
                       errors_line(2),
                   "Erreur, entree 1 \"court\" a l'octet 16 : donnees de l'octet 46 a l'octet "
                   "146 : finit apres la fin du fichier (56 octets)\n"
                   "Erreur, entree 2 \"!SENTINEL!\" a l'octet 38 : position de la sentinelle 146 "
                   "apres la fin du fichier (56 octets)\n" +
                       errors_line(2),
                   1},
        // Remarks: shown with -v only, and the status stays 0.
        check_case{"GapAndTrailingBytes",
                   little_endian_16(2) + entry_record("a", 50) + entry_record(sentinel, 51) +
                       "gap!1" + "tail",
                   "../g.grp : aucune erreur, 1 fichiers, 1 octets, 2 remarques (montree(s) avec "
                   "-v)\n",
                   "Remarque a l'octet 46 : 4 octets entre le repertoire et les donnees du "
                   "premier membre\n"
                   "Remarque a l'octet 51 : 4 octets apres la position de la sentinelle\n"
                   "../g.grp : aucune erreur, 1 fichiers, 1 octets, 2 remarques\n",
                   0},
        check_case{"WhitespaceTerminatorAndFiller",
                   little_endian_16(2) + entry_record("a", 46, ' ') + entry_record(sentinel, 47) +
                       "1",
                   "../g.grp : aucune erreur, 1 fichiers, 1 octets, 2 remarques (montree(s) avec "
                   "-v)\n",
                   "Remarque, entree 1 \"a\" a l'octet 3 : nom termine par un espacement (0x20)\n"
                   "Remarque, entree 1 \"a\" a l'octet 4 : remplissage non nul apres le nom\n"
                   "../g.grp : aucune erreur, 1 fichiers, 1 octets, 2 remarques\n",
                   0},
        check_case{"IgnoredBytes", one_member(2 + 13, 'i'),
                   "../g.grp : aucune erreur, 1 fichiers, 1 octets, 1 remarque (montree(s) avec "
                   "-v)\n",
                   "Remarque, entree 1 \"a\" a l'octet 15 : octet ignore non nul (0x69)\n"
                   "../g.grp : aucune erreur, 1 fichiers, 1 octets, 1 remarque\n",
                   0},
        check_case{"IgnoredBytesAfterTheOffset", one_member(2 + 21, 'j'),
                   "../g.grp : aucune erreur, 1 fichiers, 1 octets, 1 remarque (montree(s) avec "
                   "-v)\n",
                   "Remarque, entree 1 \"a\" a l'octet 23 : octet ignore non nul (0x6A)\n"
                   "../g.grp : aucune erreur, 1 fichiers, 1 octets, 1 remarque\n",
                   0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Reading, TheExampleArchiveChecksClean) {
    // An absolute path, since the test runs from a scratch folder and not from the source tree.
    const run_result r =
        sheaf({"--check", (fs::path(SHEAF_SOURCE_DIR) / "examples" / "example.grp").string()});
    EXPECT_EQ(r.status, 0);
    // Looks for the end of the line alone: it starts with the archive's path, which depends on
    // where the sources are.
    EXPECT_NE(r.output.find(": aucune erreur, 4 fichiers, 102 octets\n"), std::string::npos);
}

// Every mode but create reads the archive whole first: a file that ends inside its directory
// lists and writes nothing.
TEST_F(Reading, AnArchiveCutInItsDirectoryIsRefusedInEveryMode) {
    // The count promises 3 entries, but two records follow: the data stop at byte 46 where 68 are
    // needed.
    archive(little_endian_16(3) + entry_record("a", 68) + entry_record("b", 69));
    // Two whole entries could be read before the end is met; the empty output shows that none of
    // them is listed or extracted.
    for (const std::string mode : {"-t", "-x", "-xO"}) {
        const run_result r = sheaf({mode, "../g.grp"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(r.errors, "Le fichier ../g.grp finit dans son repertoire : archive illisible "
                            "!!!\n");
    }
    EXPECT_TRUE(files_in(work).empty());
}

// A file that is something else is refused by every mode that reads it, with the rule it
// breaks, and nothing is written or changed.
TEST_F(Reading, AFileThatIsNotAGroupFileIsRefusedInEveryMode) {
    // These bytes must be the same in each run: the messages below quote what the directory holds,
    // 40 entries, 19 and 40 of them misplaced, and the size of 982 bytes. A change in
    // random_letters means new numbers here and new stored outputs for unsheaf.
    const std::string bytes = random_letters();
    archive(bytes);
    // A real file for -u to add, so that the refusal comes from the archive and not from a missing
    // file.
    write_file(base / "f", "1");
    const std::string order = "aucune sentinelle dans les 40 entrees, et 19 ont leurs donnees "
                              "dans le compte ou le repertoire, ou avant celles de l'entree "
                              "precedente";
    const std::string after = "aucune sentinelle dans les 40 entrees, et 40 ont leurs donnees "
                              "apres la fin du fichier (982 octets)";
    // The modes that read the archive stop at the first rule broken and name that one; the check
    // goes on and gives both.
    const std::string refusal =
        "Le fichier ../g.grp n'est pas un fichier group : " + order + " !!!\n";
    const std::vector<std::vector<std::string>> modes{{"-t"},
                                                      {"-tv"},
                                                      {"-x"},
                                                      {"-x", "-C", "."},
                                                      {"-xO"},
                                                      {"-x", "--overlap"},
                                                      {"-u", "../g.grp", "../f"},
                                                      {"-d", "../g.grp", "m"}};
    // By value, as the archive's name may be added to the copy.
    for (std::vector<std::string> mode : modes) {
        // Adds the archive to the modes written with options alone. The size is tested first, so
        // mode[1] is not read when there is one argument. For -u and -d, mode[1] is already the
        // archive, which starts with '.', and they are left as they are.
        if (mode.size() == 1 || mode[1].front() == '-') {
            mode.push_back("../g.grp");
        }
        const run_result r = sheaf(mode);
        EXPECT_EQ(r.status, 1) << mode[0];
        EXPECT_EQ(r.output, "") << mode[0];
        EXPECT_EQ(r.errors, refusal) << mode[0];
    }
    // Both rules, each on its own line, then a last line that says what the file is not, in place
    // of the usual count of errors and remarks.
    const std::string check_report = "Erreur a l'octet 0 : " + order +
                                     "\nErreur a l'octet 0 : " + after +
                                     "\n../g.grp n'est pas un fichier group : 2 erreurs\n";
    // The report is the same with -v, as it holds errors and no remark.
    for (const std::string verbose : {"", "-v"}) {
        const run_result r =
            sheaf(verbose.empty() ? std::vector<std::string>{"--check", "../g.grp"}
                                  : std::vector<std::string>{"--check", verbose, "../g.grp"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.errors, "");
        EXPECT_EQ(r.output, check_report);
    }
    EXPECT_TRUE(files_in(work).empty());
    // Comes after all the modes, -u and -d among them, which would have rewritten the archive.
    EXPECT_EQ(read_file(base / "g.grp"), bytes);
}

// A file of zeros: its rule named by the listing and by the check, and unsheaf still reads an
// empty archive there.
TEST_F(Reading, AFileOfZerosIsNotAGroupFile) {
    archive(std::string(1000, '\0'));
    // 1000 bytes less the 2 of the count leave 998. What follows the count makes the difference:
    // two zero bytes alone, as in the case CountZero, get the plain message that the count is 0.
    const std::string rule = "le compte d'entrees est 0, et 998 octets le suivent";
    const run_result list = sheaf({"-t", "../g.grp"});
    EXPECT_EQ(list.status, 1);
    EXPECT_EQ(list.output, "");
    EXPECT_EQ(list.errors, "Le fichier ../g.grp n'est pas un fichier group : " + rule + " !!!\n");
    const run_result check_report = sheaf({"--check", "../g.grp"});
    EXPECT_EQ(check_report.status, 1);
    EXPECT_EQ(check_report.output, "Erreur a l'octet 0 : " + rule +
                                       "\n../g.grp n'est pas un fichier group : 1 erreur\n");
    // The same bytes are no error for unsheaf: it reads a count of 0, extracts nothing and ends
    // with status 0.
    const run_result r = run_unsheaf(work, {"../g.grp"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("\nTotal:0 fichiers \t0 octets \n"), std::string::npos);
    EXPECT_TRUE(files_in(work).empty());
}

// unsheaf reads the same file as it always has: the lines stored are what it printed before
// sheaf learnt to refuse such files.
TEST_F(Reading, UnsheafReadsAFileThatIsNotAGroupFileAsItAlwaysHas) {
    archive(random_letters());
    // The expected texts are kept whole in the source tree and compared byte for byte, banner and
    // damaged names included.
    const fs::path expected_folder = fs::path(SHEAF_SOURCE_DIR) / "tests" / "notgroup";
    const run_result list = run_unsheaf(work, {"../g.grp", "/L"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.output, read_file(expected_folder / "unsheaf-list.txt"));
    EXPECT_TRUE(files_in(work).empty());
    const run_result r = run_unsheaf(work, {"../g.grp"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, read_file(expected_folder / "unsheaf-extract.txt"));
    // Every member it starts is there, and empty: the file holds none of their bytes.
    file_map written;
    // The names to expect are taken from unsheaf's own report: each stands between this text and
    // the next tab.
    const std::string start = "Extraction fichier ";
    for (std::size_t p = r.output.find(start); p != std::string::npos;
         p = r.output.find(start, p + 1)) {
        const std::size_t name = p + start.size();
        // A map, so a name reported twice counts once, just as it makes one file in the folder.
        written[r.output.substr(name, r.output.find('\t', name) - name)] = "";
    }
    // A fixed number, so that the next comparison cannot pass with two empty maps if the wording
    // of the report changed and the loop found nothing.
    EXPECT_EQ(written.size(), 21u);
    EXPECT_EQ(files_in(work), written);
}

// Members whose bytes overlap: a and b both at the start of the data, w1's wrapped size
// between them. Written whole, each would copy those bytes once more; a directory of 65,534
// entries so made writes 32,767 times the file.
const std::string overlapping = [] {
    // The end of the directory: 2 + 22 * 5 = 112. a runs from 112 to 120, w1 from 120 back to 112,
    // a size of -8 that wraps to 4294967288, b from 112 to 120 again, and w2 from 120 to 120,
    // empty.
    const std::uint32_t start = 2 + 22 * 5;
    return little_endian_16(5) + entry_record("a", start) + entry_record("w1", start + 8) +
           entry_record("b", start) + entry_record("w2", start + 8) +
           entry_record(sentinel, start + 8) + "12345678";
}();

// The line for a member left out because its bytes are shared with another one being extracted; it
// names the option that lifts the refusal.
std::string overlap_line(const std::string& name) {
    return "Les donnees du membre " + name +
           " chevauchent celles d'un autre membre : il n'est pas extrait (--overlap pour "
           "l'extraire) !!!\n";
}

TEST_F(Reading, MembersWhoseBytesOverlapAreRefusedUnlessAskedFor) {
    archive(overlapping);
    const std::string w1_refusal = "Erreur d'ecriture du fichier w1 : taille repliee, l'entree "
                                   "suivante commence avant ce membre !!!\n";
    const run_result r = sheaf({"-x", "../g.grp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.errors, overlap_line("a") + w1_refusal + overlap_line("b"));
    EXPECT_EQ(files_in(work), (file_map{{"w2", ""}}));

    const run_result o = sheaf({"-xO", "../g.grp"}, 0, {}, true);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.output, "");
    EXPECT_EQ(o.errors, overlap_line("a") + w1_refusal + overlap_line("b"));

    // One of them alone overlaps nothing that is written.
    fs::remove(work / "w2");
    const run_result alone = sheaf({"-x", "../g.grp", "b"});
    EXPECT_EQ(alone.status, 0);
    EXPECT_EQ(alone.errors, "");
    EXPECT_EQ(files_in(work), (file_map{{"b", "12345678"}}));

    fs::remove(work / "b");
    const run_result all = sheaf({"-x", "--overlap", "../g.grp"});
    EXPECT_EQ(all.status, 1);
    EXPECT_EQ(all.errors, w1_refusal);
    EXPECT_EQ(files_in(work), (file_map{{"a", "12345678"}, {"b", "12345678"}, {"w2", ""}}));

    const run_result list = sheaf({"-t", "--overlap", "../g.grp"});
    EXPECT_EQ(list.status, 1);
    EXPECT_EQ(list.errors,
              std::string("L'option --overlap ne va pas avec ce mode !!!\n") + sheaf_usage);
}

} // namespace
