// Throughput of the osu_stable readers next to a plain baseline measured in
// the same run, so the ratio can be read directly:
//   - the osu!.db lookup of the last of 100,000 records (newest layout and
//     the pre-20191106 layout) against reading the same file whole into
//     fresh memory, and against streaming it through one reused buffer;
//   - the Songs walk over 5,000 beatmap folders against reading the same
//     .osu files into memory;
//   - the mapset archive of a 100 MiB folder against `zip -r` of it.
// Not a test: run it by hand (osu_stable_bench [--benchmark_filter=...]).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "osu_fixtures.h"
#include "osu_stable/mapset_archive.h"
#include "osu_stable/osu_db.h"
#include "osu_stable/resolve.h"
#include "support/digest.h"

namespace fs = std::filesystem;
using namespace ravo::osu_stable;
using testing::DbRecord;

namespace {

testing::TempDir& scratch() {
    static testing::TempDir dir;
    return dir;
}

std::string hex_id(std::uint64_t i) {
    char buf[33];
    std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(i * 0x9e3779b97f4a7c15ULL),
                  static_cast<unsigned long long>(i));
    return buf;
}

// The plain baseline: one open, one allocation, sequential reads.
std::vector<std::byte> plain_read(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    struct stat st{};
    ::fstat(fd, &st);
    std::vector<std::byte> out(static_cast<std::size_t>(st.st_size));
    std::size_t used = 0;
    while (used < out.size()) {
        ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return out;
}

// The same bytes through one reused 1 MiB buffer (what `dd bs=1M` does).
std::uint64_t stream_read(const fs::path& path) {
    static std::vector<std::byte> buffer(1 << 20);
    int fd = ::open(path.c_str(), O_RDONLY);
    std::uint64_t total = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        total += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    return total;
}

// ---- osu!.db -------------------------------------------------------------------

struct Db {
    fs::path root;
    std::string last_md5;
    std::uint64_t bytes = 0;
};

// 100,000 records shaped like real ones: 16 star ratings per mode and 20
// timing points (about 1.3 KiB a record, as in real databases).
const Db& database(std::int32_t version) {
    static std::map<std::int32_t, Db> made;
    auto it = made.find(version);
    if (it != made.end()) return it->second;
    Db db;
    db.root = scratch() / ("db-" + std::to_string(version));
    fs::create_directories(db.root);
    std::FILE* f = std::fopen((db.root / "osu!.db").c_str(), "wb");
    constexpr int count = 100000;
    auto header = testing::db_header_bytes(version, count);
    std::fwrite(header.data(), 1, header.size(), f);
    for (int i = 0; i < count; ++i) {
        DbRecord r{.md5 = hex_id(static_cast<std::uint64_t>(i)),
                   .osu_file_name = "Artist - Title (Mapper) [Difficulty " + std::to_string(i) + "].osu",
                   .folder_name = std::to_string(100000 + i) + " Artist - Title",
                   .star_ratings = 16,
                   .timing_points = 20};
        auto bytes = testing::db_record_bytes(version, r);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        if (i == count - 1) db.last_md5 = r.md5;
    }
    std::fclose(f);
    db.bytes = fs::file_size(db.root / "osu!.db");
    return made.emplace(version, std::move(db)).first->second;
}

void db_lookup(benchmark::State& state, std::int32_t version) {
    const Db& db = database(version);
    for (auto _ : state) {
        auto found = find_beatmap_in_osu_db(db.root, db.last_md5);
        if (!found) state.SkipWithError("record not found");
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(db.bytes * state.iterations()));
}

void db_plain(benchmark::State& state, std::int32_t version) {
    const Db& db = database(version);
    for (auto _ : state) {
        auto bytes = plain_read(db.root / "osu!.db");
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(db.bytes * state.iterations()));
}

void db_stream(benchmark::State& state, std::int32_t version) {
    const Db& db = database(version);
    for (auto _ : state) benchmark::DoNotOptimize(stream_read(db.root / "osu!.db"));
    state.SetBytesProcessed(static_cast<std::int64_t>(db.bytes * state.iterations()));
}

// ---- Songs walk ---------------------------------------------------------------

struct Songs {
    fs::path dir;
    std::vector<fs::path> osu_files;
    std::uint64_t bytes = 0;
};

// 5,000 beatmap folders, each with two 8 KiB difficulties, audio and a background.
const Songs& songs() {
    static Songs s = [] {
        Songs out;
        out.dir = scratch() / "Songs";
        std::string audio(4096, 'a');
        for (int i = 0; i < 5000; ++i) {
            fs::path folder = out.dir / (std::to_string(200000 + i) + " Artist - Title");
            for (int d = 0; d < 2; ++d) {
                std::string text = testing::osu_text("Title " + std::to_string(i), 7, 120, 40);
                text.resize(8192, '\n');
                fs::path osu = folder / ("Artist - Title [" + std::to_string(d) + "].osu");
                testing::write_file(osu, text);
                out.osu_files.push_back(osu);
                out.bytes += text.size();
            }
            testing::write_file(folder / "audio.mp3", audio);
            testing::write_file(folder / "bg.jpg", audio);
        }
        return out;
    }();
    return s;
}

void songs_walk(benchmark::State& state) {
    const Songs& s = songs();
    for (auto _ : state) {
        auto r = find_beatmap_in_songs(s.dir, "ffffffffffffffffffffffffffffffff");  // walks everything
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(s.bytes * state.iterations()));
}

void songs_plain(benchmark::State& state) {
    const Songs& s = songs();
    for (auto _ : state) {
        for (const fs::path& p : s.osu_files) {
            auto bytes = plain_read(p);
            benchmark::DoNotOptimize(bytes.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(s.bytes * state.iterations()));
}

// ---- mapset archive -----------------------------------------------------------

struct Mapset {
    fs::path dir;
    fs::path osu;
    std::uint64_t bytes = 0;
};

// 100 MiB: a video, the song and images (incompressible), difficulties and a
// storyboard (text), and hitsounds.
const Mapset& mapset() {
    static Mapset m = [] {
        Mapset out;
        out.dir = scratch() / "mapset" / "1 Artist - Title";
        std::mt19937_64 rng(42);
        auto random_bytes = [&](std::size_t n) {
            std::string s(n, '\0');
            for (std::size_t i = 0; i + 8 <= n; i += 8) {
                std::uint64_t v = rng();
                std::memcpy(s.data() + i, &v, 8);
            }
            return s;
        };
        auto put = [&](const fs::path& rel, const std::string& data) {
            testing::write_file(out.dir / rel, data);
            out.bytes += data.size();
        };
        put("video.mp4", random_bytes(56u << 20));
        put("audio.mp3", random_bytes(8u << 20));
        for (int i = 0; i < 10; ++i) put("sb/image" + std::to_string(i) + ".jpg", random_bytes(1u << 20));
        for (int i = 0; i < 8; ++i) {
            std::string text;
            while (text.size() < (2u << 20)) text += testing::osu_text("Title", 7, 500, 100, i, 1);
            text.resize(2u << 20);
            put("Artist - Title [" + std::to_string(i) + "].osu", text);
        }
        std::string sb;
        while (sb.size() < (4u << 20)) sb += "Sprite,Foreground,Centre,\"sb/image1.jpg\",320,240\n F,0,1000,2000,0,1\n";
        put("Artist - Title.osb", sb);
        for (int i = 0; i < 100; ++i) {
            std::string wav = random_bytes(16384) + std::string(49152, '\0');  // a short sound, then silence
            put("normal-hitclap" + std::to_string(i) + ".wav", wav);
        }
        out.osu = out.dir / "Artist - Title [0].osu";
        return out;
    }();
    return m;
}

void mapset_archive(benchmark::State& state) {
    const Mapset& m = mapset();
    const fs::path data = scratch() / "data";
    for (auto _ : state) {
        auto r = build_local_mapset_archive(data, ResolvedBeatmap{.md5 = "0123456789abcdef0123456789abcdef", .osu_path = m.osu});
        if (!r) {
            state.SkipWithError(r.error().display().c_str());
            break;
        }
        state.PauseTiming();
        state.counters["archive_MiB"] = static_cast<double>(fs::file_size(*r)) / (1 << 20);
        fs::remove(*r);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(m.bytes * state.iterations()));
}

// `zip -q -r` of the same folder, run without a shell.
void zip_r(benchmark::State& state) {
    const Mapset& m = mapset();
    const fs::path out = scratch() / "zip-r.zip";
    for (auto _ : state) {
        fs::remove(out);
        std::fflush(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir(m.dir.c_str()) != 0) ::_exit(127);
            ::execlp("zip", "zip", "-q", "-r", out.c_str(), ".", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("zip -r failed");
            break;
        }
        state.PauseTiming();
        state.counters["archive_MiB"] = static_cast<double>(fs::file_size(out)) / (1 << 20);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(m.bytes * state.iterations()));
}

// Prints the table as usual, then each measurement over its baseline.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration || r.aggregate_name == "mean") times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const std::pair<const char*, const char*> pairs[] = {
            {"osu_db_lookup/20250107", "osu_db_plain_read/20250107"},
            {"osu_db_lookup/20250107", "osu_db_stream_read/20250107"},
            {"osu_db_lookup/20191105", "osu_db_plain_read/20191105"},
            {"osu_db_lookup/20191105", "osu_db_stream_read/20191105"},
            {"songs_walk", "songs_plain_read"},
            {"mapset_archive", "zip_r"},
        };
        std::printf("\n%-28s %-30s %8s\n", "measurement", "baseline", "ratio");
        for (const auto& [what, base] : pairs) {
            auto a = find(what);
            auto b = find(base);
            if (a && b) std::printf("%-28s %-30s %7.2fx\n", what, base, *a / *b);
        }
    }

private:
    std::optional<double> find(const std::string& prefix) const {
        for (const auto& [name, t] : times_)
            if (name.rfind(prefix, 0) == 0) return t;
        return std::nullopt;
    }
    std::map<std::string, double> times_;
};

}  // namespace

BENCHMARK_CAPTURE(db_lookup, 20250107, 20250107)->Name("osu_db_lookup/20250107")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(db_plain, 20250107, 20250107)->Name("osu_db_plain_read/20250107")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(db_stream, 20250107, 20250107)->Name("osu_db_stream_read/20250107")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(db_lookup, 20191105, 20191105)->Name("osu_db_lookup/20191105")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(db_plain, 20191105, 20191105)->Name("osu_db_plain_read/20191105")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(db_stream, 20191105, 20191105)->Name("osu_db_stream_read/20191105")->Unit(benchmark::kMillisecond);
BENCHMARK(songs_walk)->Unit(benchmark::kMillisecond);
BENCHMARK(songs_plain)->Name("songs_plain_read")->Unit(benchmark::kMillisecond);
BENCHMARK(mapset_archive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(zip_r)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
