// Path parsing, text forms and comparison: every inspected file and every
// manifest entry goes through them, and ordered maps of paths compare
// them many times per entry.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "filesystem/path.h"

namespace {

using velkor::filesystem::path;

// Relative paths shaped like the files of an unpacked runtime.
const std::vector<std::string>& texts() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> list;
    for (int i = 0; i < 10000; ++i) {
      list.push_back("lib/classes/p" + std::to_string(i % 12) + "/q" +
                     std::to_string((i / 12) % 20) + "/r" + std::to_string(i % 7) + "/Class" +
                     std::to_string(i) + ".class");
    }
    return list;
  }();
  return all;
}

void BM_PathFromUnixy(benchmark::State& state) {
  const std::vector<std::string>& all = texts();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(path::fromUnixyPath(all[i++ % all.size()]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PathFromUnixy);

void BM_PathToUnixy(benchmark::State& state) {
  std::vector<path> paths;
  for (const std::string& text : texts()) paths.push_back(path::fromUnixyPath(text));
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(paths[i++ % paths.size()].toUnixyPath());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PathToUnixy);

void BM_PathJoin(benchmark::State& state) {
  const path root = path::fromUnixyPath("/home/player/.local/share/tolvarine/runtime/jre-x64");
  const path relative = path::fromUnixyPath(texts()[1234]);
  for (auto _ : state) benchmark::DoNotOptimize(root / relative);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PathJoin);

// Neighbours in sorted order share all but their last component: the worst
// case of a component-wise comparison.
void BM_PathCompare(benchmark::State& state) {
  const path a = path::fromUnixyPath("lib/classes/p3/q12/r5/Class1234.class");
  const path b = path::fromUnixyPath("lib/classes/p3/q12/r5/Class1235.class");
  for (auto _ : state) benchmark::DoNotOptimize(a.compare(b));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PathCompare);

// Building the ordered record of a 10 000-file folder.
void BM_PathMapInsert(benchmark::State& state) {
  std::vector<path> paths;
  for (const std::string& text : texts()) paths.push_back(path::fromUnixyPath(text));
  for (auto _ : state) {
    std::map<path, int> record;
    for (const path& p : paths) record.emplace(p, 0);
    benchmark::DoNotOptimize(record);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.size()));
}
BENCHMARK(BM_PathMapInsert)->Unit(benchmark::kMillisecond);

}  // namespace
