// The readers of osu! files when a FIFO or a device stands where a file was:
// planted before the call, or swapped in between a reader's checks and its
// open. Each must answer at once, never wait for a writer.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "osu_fixtures.h"
#include "osu_stable/osu_db.h"
#include "osu_stable/osu_file.h"
#include "osu_stable/replay.h"
#include "osu_stable/zip_writer.h"
#include "support/digest.h"
#include "test_support/special_files.h"

namespace ravo::osu_stable {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string md5_a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// Each reader on a path; true when it gave an error (or no entry).
struct Reader {
    const char* name;
    std::function<bool(const fs::path&)> refuses;
};

const Reader readers[] = {
    {"parse_osu_metadata", [](const fs::path& p) { return !parse_osu_metadata(p, md5_a); }},
    {"file_md5_hex", [](const fs::path& p) { return !digest::file_md5_hex(p); }},
    {"the archive's file reader",
     [](const fs::path& p) {
         auto zip = ZipWriter::create(p.parent_path() / "out.zip");
         return !zip || !(*zip)->add_file("a.osu", p, 1 << 20);
     }},
    {"read_replay_file", [](const fs::path& p) { return !read_replay_file(p); }},
    {"find_beatmap_in_db_file", [](const fs::path& p) { return !find_beatmap_in_db_file(p, md5_a); }},
};

TEST(SpecialFiles, EveryReaderRefusesAPlantedOneAtOnce) {
    RAVO_SKIP_WITHOUT_SPECIAL_FILES();
    using test::SpecialFile;
    for (const Reader& r : readers) {
        for (SpecialFile kind : {SpecialFile::fifo, SpecialFile::dev_zero_link}) {
            SCOPED_TRACE(std::string(r.name) + " of " + test::special_file_name(kind));
            TempDir tmp;
            const fs::path path = tmp / "input";
            test::plant_special_file(path, kind);
            EXPECT_TRUE(test::answers_within<bool>(
                std::chrono::seconds(1), [&] { return r.refuses(path); },
                kind == SpecialFile::fifo ? path : fs::path()));
        }
    }
}

#ifndef _WIN32
// Puts a FIFO and a regular file in turn at `target` until stopped, each by
// a rename of a fresh hard link, so the FIFO's inode stays reachable through
// `fifo` and a reader stuck on it can be set free.
class Swapper {
public:
    Swapper(fs::path target, fs::path regular, fs::path fifo)
        : target_(std::move(target)), regular_(std::move(regular)), fifo_(std::move(fifo)),
          thread_([this] { run(); }) {}
    ~Swapper() {
        stop_ = true;
        thread_.join();
    }
    std::size_t swaps() const { return swaps_; }

private:
    void run() {
        const fs::path link = target_.string() + ".next";
        while (!stop_) {
            for (const fs::path* source : {&fifo_, &regular_}) {
                ::unlink(link.c_str());
                if (::link(source->c_str(), link.c_str()) == 0) ::rename(link.c_str(), target_.c_str());
                ++swaps_;
            }
        }
    }

    fs::path target_, regular_, fifo_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> swaps_{0};
    std::thread thread_;
};
#endif

TEST(SpecialFiles, AFifoSwappedInAfterTheChecksIsRefusedToo) {
    RAVO_SKIP_WITHOUT_SPECIAL_FILES();
#ifndef _WIN32
    struct Case {
        const char* name;
        testing::Bytes contents;
        std::function<bool(const fs::path&)> reads;  // whether a lookup succeeded
    };
    const Case cases[] = {
        {"osu!.db lookup", testing::make_osu_db(20250108, {{.md5 = md5_a, .osu_file_name = "a.osu", .folder_name = "1 A"}}),
         [](const fs::path& p) { return find_beatmap_in_db_file(p, md5_a).has_value(); }},
        {"replay", testing::make_replay({}), [](const fs::path& p) { return read_replay_file(p).has_value(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path regular = tmp / "regular", fifo = tmp / "fifo", target = tmp / "target";
        testing::write_file(regular, c.contents);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        ASSERT_TRUE(c.reads(regular));
        Swapper swapper(target, regular, fifo);
        // Long enough that many lookups meet the FIFO after their checks
        // (without the mend one hangs within a few hundred milliseconds).
        test::answers_within<bool>(
            std::chrono::seconds(6),
            [&] {
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                while (std::chrono::steady_clock::now() < end) c.reads(target);
                return true;
            },
            fifo);
        EXPECT_GT(swapper.swaps(), 0u);
    }
#endif
}

}  // namespace
}  // namespace ravo::osu_stable
