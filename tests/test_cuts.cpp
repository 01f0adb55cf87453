// A well-formed archive cut at every length, run in both modes: the directory is refused while
// it is incomplete, and after that each member gets exactly the bytes that are left, with the
// truncation line from the first missing byte on.
#include "groupbuilder.h"
#include "runtool.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Cuts = scratch_test<>;

// The complete archive is 98 bytes, 90 of directory and 8 of data, so cuts 0 to 89 must be refused
// with status 1 and cuts 90 to 98 read. A truncated member does not change the status: a readable
// archive ends with 0 however much data is gone.
TEST_F(Cuts, EveryLengthIsRefusedOrTruncatedWhereTheBytesRunOut) {
    const std::vector<member> members{{"a.txt", "abc"}, {"vide", ""}, {"c.bin", "12345"}};
    const std::string complete = archive_bytes(members);
    // Two bytes of count, then 22 per record, with one record more than the members to close the
    // directory: 2 + 22 * 4 = 90, or 5A in hex, where a.txt starts.
    const std::size_t directory_bytes = 2 + 22 * (members.size() + 1);
    const std::string refusal = "Erreur d'acces au fichier ../g.grp !!! \n";
    const std::string list = "Fichier: a.txt \t Position: 5A Taille: 3 \n"
                             "Fichier: vide \t Position: 5D Taille: 0 \n"
                             "Fichier: c.bin \t Position: 5D Taille: 5 \n";

    for (std::size_t cut = 0; cut <= complete.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        write_file(base / "g.grp", complete.substr(0, cut));
        const bool readable = cut >= directory_bytes;

        std::string output;
        std::map<std::string, std::string> expected_files;
        std::size_t offset = directory_bytes;
        for (const member& m : members) {
            // The comparison comes first because the sizes are unsigned: cut - offset would wrap
            // for a cut before the member. At cut 95, a.txt at 90 keeps its 3 bytes and c.bin at
            // 93 keeps 2 of its 5.
            const std::size_t remaining =
                cut > offset ? std::min(cut - offset, m.contents.size()) : 0;
            output += "Extraction fichier " + m.name +
                      "\tPosition: " + (offset == 0x5A ? "5A" : "5D") +
                      "\tTaille: " + std::to_string(m.contents.size()) + " octets\n";
            if (remaining < m.contents.size()) {
                output += "Fichier " + m.name + " tronque : " + std::to_string(remaining) +
                          " octets sur " + std::to_string(m.contents.size()) + " !!!\n";
            }
            // A member with no byte left is still expected, as an empty file and not as a missing
            // one.
            expected_files[m.name] = m.contents.substr(0, remaining);
            offset += m.contents.size();
        }

        for (const bool listing : {true, false}) {
            const fs::path work = base / (listing ? "liste" : "extrait");
            // Each run gets a new folder, removed after it, so files of one cut cannot satisfy the
            // next.
            fs::create_directory(work);
            const run_result r =
                listing ? run_unsheaf(work, {"../g.grp", "/L"}) : run_unsheaf(work, {"../g.grp"});
            EXPECT_EQ(r.errors, "");
            if (!readable) {
                EXPECT_EQ(r.output, banner + refusal);
                EXPECT_EQ(r.status, 1);
                EXPECT_TRUE(files_in(work).empty());
            } else {
                EXPECT_EQ(r.output, banner + (listing ? list : output) + total_line(3, 8));
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(files_in(work), (listing ? decltype(expected_files){} : expected_files));
            }
            fs::remove_all(work);
        }
    }
}

} // namespace
