// One archive read through each kind of source the interface opens: a file, bytes in memory, a
// reading function and a stream. Each row runs on every kind and expects the same: the bytes
// read, the files extracted, the progress events, a stop asked by an answer or by the flag, a
// read made from inside the run's own progress event, and the check.
#include "groupbuilder.h"
#include "runtool.h"
#include "scratch.h"
#include "sheaf.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A member past two progress steps of 64 MiB, so that its copy tells of it twice inside, then a
// small one: their bytes a pattern that tells any byte from its neighbours.
constexpr std::uint32_t big_size = (128u << 20) + 100000;
constexpr std::uint32_t small_size = 1000;
constexpr std::uint32_t data_start = 2 + 3 * 22;

const std::string& archive() {
    static const std::string bytes = [] {
        std::string a = little_endian_16(3) + entry_record("big", data_start) +
                        entry_record("s", data_start + big_size) +
                        entry_record(sentinel, data_start + big_size + small_size);
        a.resize(data_start + big_size + small_size);
        for (std::size_t k = data_start; k < a.size(); ++k) {
            a[k] = static_cast<char>(k * 7 + k / 251);
        }
        return a;
    }();
    return bytes;
}

constexpr std::uint32_t read_inside_at = 1u << 20;

std::string member_bytes(std::uint32_t offset, std::uint32_t size) {
    return archive().substr(offset, size);
}

enum class kind { file, memory, reader, stream };

// What the caller's functions have been asked for, for the rows on how much a stop reads.
struct source_calls {
    std::uint64_t bytes_read = 0;
    std::uint64_t position = 0; // a stream's
};

std::int64_t read_at(void* context, std::uint64_t offset, void* bytes, std::size_t n) {
    auto& c = *static_cast<source_calls*>(context);
    const std::string& a = archive();
    if (offset >= a.size()) {
        return 0;
    }
    const std::size_t k = std::min<std::size_t>(n, a.size() - offset);
    std::memcpy(bytes, a.data() + offset, k);
    c.bytes_read += k;
    return static_cast<std::int64_t>(k);
}

// A stream that gives at most 64 KiB a call, as a pipe does.
std::int64_t read_forward(void* context, void* bytes, std::size_t n) {
    auto& c = *static_cast<source_calls*>(context);
    const std::int64_t got = read_at(context, c.position, bytes, std::min<std::size_t>(n, 65536));
    c.position += static_cast<std::uint64_t>(got);
    return got;
}

class Sources : public scratch_work_test<::testing::TestWithParam<kind>> {
  protected:
    void SetUp() override {
        if (GetParam() == kind::file) {
            write_file(base / "g.grp", archive());
        }
        ASSERT_EQ(open(), SHEAF_OK);
    }
    void TearDown() override { sheaf_close(handle); }

    int open() {
        const std::string& a = archive();
        switch (GetParam()) {
        case kind::file:
            return sheaf_open((base / "g.grp").string().c_str(), &handle);
        case kind::memory:
            return sheaf_open_memory(a.data(), a.size(), &handle);
        case kind::reader:
            return sheaf_open_reader(read_at, &calls, a.size(), &handle, nullptr);
        case kind::stream:
            return sheaf_open_stream(read_forward, &calls, 0, &handle, nullptr);
        }
        return SHEAF_EINVAL;
    }

    // What a run's events said.
    struct run_log {
        Sources* test = nullptr;
        int progress_inside = 0, progress_ends = 0, after_stop = 0;
        std::uint64_t bytes_done = 0, bytes_total = 0;
        int stop_by = 0; // 1: answer the first event inside a member with a stop; 2: set the flag
        bool read_inside = false; // read from the member in progress at the first event inside
        std::int64_t read_status = 0;
        int nested_status = 0; // a second extraction, of no member, from the same event
        std::string read_bytes;
        std::uint64_t read_at_stop = 0;
        volatile sig_atomic_t flag = 0;
        std::vector<int> kinds;
    };

    static int on_event(const sheaf_event* e, void* context) {
        run_log& l = *static_cast<run_log*>(context);
        l.kinds.push_back(e->kind);
        if (e->kind != SHEAF_EVENT_PROGRESS) {
            return 0;
        }
        if (l.flag != 0 || l.read_at_stop != 0) {
            ++l.after_stop;
        }
        const bool inside = e->bytes_done < e->bytes_total && e->members_done == 0;
        l.progress_inside += inside;
        l.progress_ends += !inside;
        l.bytes_done = e->bytes_done;
        l.bytes_total = e->bytes_total;
        if (inside && l.read_inside) {
            l.read_bytes.resize(4096);
            // Past what a stream keeps of its start.
            l.read_status =
                sheaf_read(l.test->handle, 0, read_inside_at, l.read_bytes.data(), 4096);
            // A check of the handle reads its directory anew, taking nothing from a stream.
            sheaf_check_handle(l.test->handle, nullptr, nullptr);
            sheaf_extract_options none{};
            const std::size_t no_member = 0;
            none.members = &no_member;
            l.nested_status = sheaf_extract(l.test->handle, &none, nullptr, nullptr);
        }
        if (inside && l.stop_by != 0) {
            l.read_at_stop = l.test->calls.bytes_read + 1;
            if (l.stop_by == 2) {
                l.flag = 1;
                return 0;
            }
            return 1;
        }
        return 0;
    }

    int extract(run_log& l) {
        l.test = this;
        fs::create_directory(work / "out");
        const std::string out = (work / "out").string();
        sheaf_extract_options o{};
        o.directory = out.c_str();
        o.stop = &l.flag;
        return sheaf_extract(handle, &o, on_event, &l);
    }

    // Both members extracted whole, and nothing else.
    void expect_members_written() {
        const auto files = files_in(work / "out");
        ASSERT_EQ(files.size(), 2u);
        EXPECT_TRUE(files.at("big") == member_bytes(data_start, big_size));
        EXPECT_TRUE(files.at("s") == member_bytes(data_start + big_size, small_size));
    }

    sheaf* handle = nullptr;
    source_calls calls;
};

TEST_P(Sources, ReadsEachMemberForwardInPieces) {
    ASSERT_EQ(sheaf_count(handle), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        sheaf_member m;
        ASSERT_EQ(sheaf_member_at(handle, i, &m), SHEAF_OK);
        EXPECT_EQ(m.present, i == 0 ? big_size : small_size);
        // Pieces of every size class: small, odd, and one past the bytes a stream keeps.
        std::string got;
        std::vector<char> piece(300000);
        for (std::size_t step : {1000u, 7u, 300000u}) {
            const std::size_t n = std::min<std::size_t>(step, m.present - got.size());
            const std::int64_t r = sheaf_read(handle, i, got.size(), piece.data(), n);
            ASSERT_EQ(r, static_cast<std::int64_t>(n)) << "at " << got.size();
            got.append(piece.data(), n);
        }
        while (got.size() < m.present) {
            const std::int64_t r = sheaf_read(handle, i, got.size(), piece.data(), piece.size());
            ASSERT_GT(r, 0) << "at " << got.size();
            got.append(piece.data(), static_cast<std::size_t>(r));
        }
        EXPECT_EQ(sheaf_read(handle, i, got.size(), piece.data(), 10), 0);
        EXPECT_TRUE(got == member_bytes(m.offset, m.size)) << "member " << i;
    }
}

TEST_P(Sources, ExtractsEveryMemberTellingProgressInsideTheLongOne) {
    run_log l;
    EXPECT_EQ(extract(l), SHEAF_OK);
    EXPECT_EQ(l.progress_inside, 2);
    EXPECT_EQ(l.progress_ends, 2);
    EXPECT_EQ(l.bytes_done, std::uint64_t{big_size} + small_size);
    EXPECT_EQ(l.bytes_total, std::uint64_t{big_size} + small_size);
    expect_members_written();
}

// A stop inside the long member, by the event's answer or by the flag: nothing of the member
// is left, no progress is told after it, and the source is read no further than a piece.
TEST_P(Sources, AStopInsideAMemberEndsTheCopyThere) {
    for (int stop_by : {1, 2}) {
        SCOPED_TRACE(stop_by == 1 ? "by the answer" : "by the flag");
        if (stop_by == 2 && GetParam() == kind::stream) {
            // The stream has gone past the member: open it again.
            sheaf_close(handle);
            calls = {};
            ASSERT_EQ(open(), SHEAF_OK);
        }
        const std::uint64_t before = calls.bytes_read;
        run_log l;
        l.stop_by = stop_by;
        EXPECT_EQ(extract(l), SHEAF_ESTOPPED);
        EXPECT_EQ(l.progress_inside, 1);
        EXPECT_EQ(l.after_stop, 0);
        EXPECT_TRUE(files_in(work / "out").empty());
        if (GetParam() == kind::reader || GetParam() == kind::stream) {
            EXPECT_LE(calls.bytes_read - before, (std::uint64_t{64} << 20) + (1u << 20));
        }
        EXPECT_EQ(std::count(l.kinds.begin(), l.kinds.end(), SHEAF_EVENT_WRITTEN), 0);
    }
}

// A read of the member in progress from its own progress event, a check of the handle and a
// second extraction: the right bytes, or for a stream, which they would move, SHEAF_EBUSY;
// never bytes taken from under the run.
TEST_P(Sources, AReadFromInsideTheRunNeverMovesIt) {
    run_log l;
    l.read_inside = true;
    EXPECT_EQ(extract(l), SHEAF_OK);
    EXPECT_EQ(l.nested_status, GetParam() == kind::stream ? SHEAF_EBUSY : SHEAF_OK);
    if (GetParam() == kind::stream) {
        EXPECT_EQ(l.read_status, SHEAF_EBUSY);
    } else {
        ASSERT_EQ(l.read_status, 4096);
        EXPECT_TRUE(l.read_bytes == member_bytes(data_start + read_inside_at, 4096));
    }
    expect_members_written();
}

int count_findings(const sheaf_finding*, void* context) {
    ++*static_cast<int*>(context);
    return 0;
}

TEST_P(Sources, ChecksAsTheBytesInMemory) {
    if (GetParam() == kind::stream) {
        // The stream's end known, as a check of the whole needs it.
        sheaf_close(handle);
        calls = {};
        ASSERT_EQ(sheaf_open_stream(read_forward, &calls, SHEAF_STREAM_TO_END, &handle, nullptr),
                  SHEAF_OK);
    }
    int through_handle = 0, direct = 0, in_memory = 0;
    EXPECT_EQ(sheaf_check_handle(handle, count_findings, &through_handle), 0);
    const std::string& a = archive();
    sheaf_info info{};
    source_calls fresh;
    switch (GetParam()) {
    case kind::file:
        EXPECT_EQ(
            sheaf_check_info((base / "g.grp").string().c_str(), count_findings, &direct, &info), 0);
        break;
    case kind::memory:
        EXPECT_EQ(sheaf_check_memory(a.data(), a.size(), count_findings, &direct), 0);
        info.file_size = a.size();
        break;
    case kind::reader:
        EXPECT_EQ(sheaf_check_reader(read_at, &fresh, a.size(), count_findings, &direct), 0);
        info.file_size = a.size();
        break;
    case kind::stream:
        EXPECT_EQ(sheaf_check_stream(read_forward, &fresh, count_findings, &direct, &info), 0);
        break;
    }
    EXPECT_EQ(sheaf_check_memory(a.data(), a.size(), count_findings, &in_memory), 0);
    EXPECT_EQ(through_handle, in_memory);
    EXPECT_EQ(direct, in_memory);
    EXPECT_EQ(info.file_size, a.size());
}

INSTANTIATE_TEST_SUITE_P(Kinds, Sources,
                         ::testing::Values(kind::file, kind::memory, kind::reader, kind::stream),
                         [](const auto& info) {
                             switch (info.param) {
                             case kind::file:
                                 return std::string("File");
                             case kind::memory:
                                 return std::string("Memory");
                             case kind::reader:
                                 return std::string("Reader");
                             case kind::stream:
                                 return std::string("Stream");
                             }
                             return std::string();
                         });

} // namespace
