// Throughput of the osu_stable readers and the mapset archive, each next to
// a baseline measured in the same run, alternating with it iteration by
// iteration, so that the load of a shared machine falls on both alike:
//   - the osu!.db lookup of the last of 100,000 records (newest layout and
//     the pre-20191106 layout) against streaming the same file through one
//     reused 1 MiB buffer (the least any reader of the whole file does);
//   - the Songs walk over 5,000 beatmap folders against streaming the same
//     .osu files;
//   - the mapset archive of a 107 MiB folder of 616 files against
//     `zip -q -r` of it (Info-ZIP's default level, 6).
// Each pair reports the medians of its wall and CPU times (user + system,
// the child's for zip) and their ratios; the CPU ratio is the steadier one
// on a busy machine. Not a test: run it by hand
// (osu_stable_bench [--benchmark_filter=...]).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "osu_fixtures.h"
#include "osu_stable/mapset_archive.h"
#include "osu_stable/osu_db.h"
#include "osu_stable/resolve.h"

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

// The baseline reader: the file's bytes through one reused 1 MiB buffer
// (what `dd bs=1M` does), touching no fresh memory.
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

// ---- paired measurement -------------------------------------------------------

struct Sample {
    double wall_ms = 0;
    double cpu_ms = 0;  // user + system
};

double ms(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

double process_cpu_ms() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return ms(u.ru_utime) + ms(u.ru_stime);
}

// Runs `work` in this process and measures it.
Sample measure(const std::function<void()>& work) {
    const double cpu = process_cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    work();
    Sample s;
    s.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    s.cpu_ms = process_cpu_ms() - cpu;
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The measurement and its baseline, one after the other in every
// iteration, the order swapped each time. Reports both medians and their
// ratios; the benchmark's own time is the measurement's.
void run_pair(benchmark::State& state, const std::function<Sample()>& measured, const std::function<Sample()>& baseline) {
    std::vector<double> wall, cpu, base_wall, base_cpu;
    bool measured_first = true;
    for (auto _ : state) {
        Sample a, b;
        if (measured_first) {
            a = measured();
            b = baseline();
        } else {
            b = baseline();
            a = measured();
        }
        measured_first = !measured_first;
        state.SetIterationTime(a.wall_ms / 1e3);
        wall.push_back(a.wall_ms);
        cpu.push_back(a.cpu_ms);
        base_wall.push_back(b.wall_ms);
        base_cpu.push_back(b.cpu_ms);
    }
    state.counters["ms"] = median(wall);
    state.counters["cpu_ms"] = median(cpu);
    state.counters["base_ms"] = median(base_wall);
    state.counters["base_cpu_ms"] = median(base_cpu);
    state.counters["wall_ratio"] = median(wall) / median(base_wall);
    state.counters["cpu_ratio"] = median(cpu) / median(base_cpu);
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
    stream_read(db.root / "osu!.db");  // in the page cache for both sides
    run_pair(
        state,
        [&] {
            return measure([&] {
                auto found = find_beatmap_in_osu_db(db.root, db.last_md5);
                if (!found) state.SkipWithError("record not found");
                benchmark::DoNotOptimize(found);
            });
        },
        [&] { return measure([&] { benchmark::DoNotOptimize(stream_read(db.root / "osu!.db")); }); });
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
    run_pair(
        state,
        [&] {
            return measure([&] {
                auto r = find_beatmap_in_songs(s.dir, "ffffffffffffffffffffffffffffffff");  // walks everything
                benchmark::DoNotOptimize(r);
            });
        },
        [&] {
            return measure([&] {
                for (const fs::path& p : s.osu_files) benchmark::DoNotOptimize(stream_read(p));
            });
        });
    state.SetBytesProcessed(static_cast<std::int64_t>(s.bytes * state.iterations()));
}

// ---- mapset archive -----------------------------------------------------------

struct Mapset {
    fs::path dir;
    fs::path osu;
    std::uint64_t bytes = 0;
    std::size_t files = 0;
};

// 107 MiB in 616 files: a video, the song and images (incompressible),
// difficulties and a storyboard (text), and 595 short hitsounds, whose
// number is what makes the cost per entry show.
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
            ++out.files;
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
        for (int i = 0; i < 595; ++i) {
            std::string wav = random_bytes(6144) + std::string(16384, '\0');  // a short sound, then silence
            put("normal-hitclap" + std::to_string(i) + ".wav", wav);
        }
        out.osu = out.dir / "Artist - Title [0].osu";
        return out;
    }();
    return m;
}

// `zip -q -r` of the folder, run without a shell; its own CPU time.
Sample zip_r(const Mapset& m, const fs::path& out, std::uint64_t& archive_bytes) {
    fs::remove(out);
    std::fflush(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(m.dir.c_str()) != 0) ::_exit(127);
        ::execlp("zip", "zip", "-q", "-r", out.c_str(), ".", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    rusage u{};
    ::wait4(pid, &status, 0, &u);
    Sample s;
    s.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    s.cpu_ms = ms(u.ru_utime) + ms(u.ru_stime);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) s.wall_ms = -1;
    archive_bytes = fs::file_size(out);
    return s;
}

void mapset_archive(benchmark::State& state) {
    const Mapset& m = mapset();
    const fs::path data = scratch() / "data";
    const fs::path zip_out = scratch() / "zip-r.zip";
    std::uint64_t ours = 0, theirs = 0;
    long faults = 0;
    run_pair(
        state,
        [&] {
            rusage before{}, after{};
            ::getrusage(RUSAGE_SELF, &before);
            fs::path archive;
            Sample s = measure([&] {
                auto r = build_local_mapset_archive(data, ResolvedBeatmap{.md5 = "0123456789abcdef0123456789abcdef",
                                                                         .osu_path = m.osu});
                if (!r) state.SkipWithError(r.error().display().c_str());
                else archive = *r;
            });
            ::getrusage(RUSAGE_SELF, &after);
            faults = after.ru_minflt - before.ru_minflt;
            if (!archive.empty()) {
                ours = fs::file_size(archive);
                fs::remove(archive);
            }
            return s;
        },
        [&] {
            Sample s = zip_r(m, zip_out, theirs);
            if (s.wall_ms < 0) state.SkipWithError("zip -r failed");
            return s;
        });
    state.counters["files"] = static_cast<double>(m.files);
    state.counters["MiB_in"] = static_cast<double>(m.bytes) / (1 << 20);
    state.counters["archive_MiB"] = static_cast<double>(ours) / (1 << 20);
    state.counters["zip6_MiB"] = static_cast<double>(theirs) / (1 << 20);
    state.counters["size_ratio"] = static_cast<double>(ours) / static_cast<double>(theirs);
    state.counters["page_faults"] = static_cast<double>(faults);
    state.SetBytesProcessed(static_cast<std::int64_t>(m.bytes * state.iterations()));
}

// Prints the table as usual, then each measurement against its baseline.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) rows_.emplace_back(r.benchmark_name(), r.counters);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-36s %10s %10s %10s %10s %8s %8s\n", "measurement (medians)", "ms", "base ms", "cpu ms",
                    "base cpu", "wall", "cpu");
        for (const auto& [name, c] : rows_) {
            auto get = [&](const char* key) {
                auto it = c.find(key);
                return it == c.end() ? 0.0 : static_cast<double>(it->second);
            };
            std::printf("%-36s %10.1f %10.1f %10.1f %10.1f %7.2fx %7.2fx\n", name.c_str(), get("ms"), get("base_ms"),
                        get("cpu_ms"), get("base_cpu_ms"), get("wall_ratio"), get("cpu_ratio"));
            if (c.count("size_ratio"))
                std::printf("%-36s archive %.2f MiB, zip -6 %.2f MiB (%.4fx), %.0f page faults per build\n", "",
                            get("archive_MiB"), get("zip6_MiB"), get("size_ratio"), get("page_faults"));
        }
    }

private:
    std::vector<std::pair<std::string, benchmark::UserCounters>> rows_;
};

}  // namespace

// Baselines: osu_db_lookup and songs_walk against stream_read of the same
// bytes, mapset_archive against zip -r.
BENCHMARK_CAPTURE(db_lookup, 20250107, 20250107)
    ->Name("osu_db_lookup/20250107")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(31);
BENCHMARK_CAPTURE(db_lookup, 20191105, 20191105)
    ->Name("osu_db_lookup/20191105")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(31);
BENCHMARK(songs_walk)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(9);
BENCHMARK(mapset_archive)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(9);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
