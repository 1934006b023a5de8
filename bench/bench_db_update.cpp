// Database update costs:
//  - DeltaChain5x100MB: a download by a chain of 5 delta patches (made by
//    the real xdelta3 encoder) of a 100 MB database file through the
//    stand-in download server: 61 request, 5 delta files fetched and
//    inflated, applied in turn by the delta library, MD5 of the result.
//  - FullUpdate1MHosts: a full update of a 1,000,000-host URL database:
//    inflate the received file, MD5 it, install it, build the image.
// Data is generated at run time with a fixed seed. Peak memory is reported
// as counters: this process (ru_maxrss, which includes the setup) and a
// separate measured run in a child process (its own peak and the peak of
// the xdelta3 decoder processes it starts), in MiB.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <picojson.h>

#include "common/handle.h"
#include "common/tools.h"
#include "database/cs_common.h"
#include "engines/cts_engine.h"
#include "engines/cts_engine_download.h"
#include "engines/cts_engine_update.h"
#include "engines/download_client.h"
#include "kvt1.h"
#include "support/stand_in_download_server.h"
#include "support/url_db_writer.h"

namespace {

constexpr size_t kDbSize = 100u << 20;
constexpr int kSteps = 5;
constexpr int kHosts = 1000000;

double mib(long kb) { return static_cast<double>(kb) / 1024.0; }

long maxrss_kb(int who) {
  struct rusage ru;
  getrusage(who, &ru);
  return ru.ru_maxrss;
}

std::string make_dir(const char *tag) {
  std::string t = std::string("/tmp/kvt1_bench_") + tag + "_XXXXXX";
  std::vector<char> b(t.begin(), t.end());
  b.push_back('\0');
  if (!mkdtemp(b.data())) abort();
  return b.data();
}

void remove_dir(const std::string &dir) {
  std::string cmd = "rm -rf '" + dir + "'";
  if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir.c_str());
}

// Streams a 100 MB file: the version, then bytes from a fixed seed.
void write_base(const std::string &path, const std::string &version) {
  FILE *f = fopen(path.c_str(), "wb");
  std::mt19937_64 rng(20240101);
  std::vector<uint64_t> buf(1 << 17);  // 1 MiB
  fwrite(version.data(), 1, version.size(), f);
  size_t left = kDbSize - version.size();
  while (left > 0) {
    for (auto &w : buf) w = rng();
    size_t n = std::min(left, buf.size() * sizeof(uint64_t));
    fwrite(buf.data(), 1, n, f);
    left -= n;
  }
  fclose(f);
}

// The next version: new version text, 64 bytes changed in every MiB, and
// 64 KiB appended; streamed from the previous file.
void write_next(const std::string &from, const std::string &to, const std::string &version, unsigned seed) {
  FILE *in = fopen(from.c_str(), "rb");
  FILE *out = fopen(to.c_str(), "wb");
  std::mt19937_64 rng(seed);
  std::vector<char> buf(1 << 20);
  bool first = true;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), in)) > 0) {
    if (first) memcpy(buf.data(), version.data(), version.size());
    first = false;
    if (n > 200) {
      size_t at = 16 + rng() % (n - 100);
      for (int i = 0; i < 64; ++i) buf[at + i] = static_cast<char>(rng());
    }
    fwrite(buf.data(), 1, n, out);
  }
  for (int i = 0; i < 64 * 1024; ++i) fputc(static_cast<int>(rng() & 0xff), out);
  fclose(in);
  fclose(out);
}

handle_t_ *make_handle(const std::string &dir, const std::string &port_path) {
  handle_t_ *h = create_handle();
  snprintf(h->DB_PATH, sizeof(h->DB_PATH), "%s", dir.c_str());
  snprintf(h->URLDB_ENABLE, sizeof(h->URLDB_ENABLE), "1");
  auto *c = static_cast<fc_engine_conf_t_ *>(MY_MALLOC(sizeof(fc_engine_conf_t_)));
  memset(c, 0, sizeof(*c));
  c->size = sizeof(*c);
  snprintf(c->FC_DL_HOST, sizeof(c->FC_DL_HOST), "127.0.0.1");
  snprintf(c->FC_DL_PATH, sizeof(c->FC_DL_PATH), "%s", port_path.c_str());
  snprintf(c->FC_PROTOCOL, sizeof(c->FC_PROTOCOL), "0");
  snprintf(c->FC_PLACE, sizeof(c->FC_PLACE), "bench");
  snprintf(c->FC_RELOAD_METHOD, sizeof(c->FC_RELOAD_METHOD), "1");
  h->fc_conf = c;
  return h;
}

// Runs fn in a child process and reports its peak memory and that of the
// processes it started (MiB), or -1 on failure.
void measure_in_child(int (*fn)(void *), void *arg, double *self_mib, double *children_mib) {
  int fds[2];
  if (pipe(fds) != 0) abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    long out[3] = {fn(arg), maxrss_kb(RUSAGE_SELF), maxrss_kb(RUSAGE_CHILDREN)};
    if (write(fds[1], out, sizeof(out)) != static_cast<ssize_t>(sizeof(out))) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  long in[3] = {-1, 0, 0};
  if (read(fds[0], in, sizeof(in)) != static_cast<ssize_t>(sizeof(in))) in[0] = -1;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  *self_mib = in[0] == 0 ? mib(in[1]) : -1;
  *children_mib = in[0] == 0 ? mib(in[2]) : -1;
}

/* ---- Delta chain ---- */

struct chain_ctx_t_ {
  std::string dir;
  handle_t_ *handle = nullptr;
};

int run_chain(void *p) {
  auto *c = static_cast<chain_ctx_t_ *>(p);
  unlink((c->dir + "/fcdb.new").c_str());
  return fc_engine_download(c->handle, 0, nullptr, FC_DB_KIND_MAIN);
}

void BM_DeltaChain5x100MB(benchmark::State &state) {
  const std::string dir = make_dir("chain");
  const std::string work = dir + "/work";
  mkdir(work.c_str(), 0700);
  // Versions v0 .. v5 on disk; the deltas between them by the encoder.
  std::vector<std::string> files;
  for (int i = 0; i <= kSteps; ++i) files.push_back(work + "/v" + std::to_string(i));
  write_base(files[0], "2024010100");
  for (int i = 1; i <= kSteps; ++i) write_next(files[i - 1], files[i], "202401010" + std::to_string(i), 100 + i);

  kvt1test::StandInDownloadServer server;
  if (!server.Start()) {
    state.SkipWithError("server");
    return;
  }
  dl_client_settings_t_ s;
  s.http_port = server.port_text();
  download_set_client_settings(s);
  std::vector<std::string> lines;
  std::string md5;
  fc_download::get_file_md5sum(files[kSteps], &md5);
  lines.push_back("202401010" + std::to_string(kSteps) + " " + md5);
  double delta_bytes = 0;
  for (int i = 0; i < kSteps; ++i) {
    std::string d = work + "/d" + std::to_string(i), bytes, err;
    if (!kvt1test::MakeXdelta(files[i], files[i + 1], d, &err) || !kvt1test::ReadFileBytes(d, &bytes)) {
      state.SkipWithError(("xdelta3: " + err).c_str());
      return;
    }
    delta_bytes += static_cast<double>(bytes.size());
    std::string url_path = "/delta/" + std::to_string(i);
    server.SetFile(url_path, kvt1test::ZlibCompress(bytes));
    lines.push_back(server.BaseUrl() + url_path);
    unlink(d.c_str());
  }
  server.SetInfoAnswer("/fcdb/get.cgi", 0, {"2024010105", server.BaseUrl() + "/files/none"}, 60);
  server.SetInfoAnswer("/fcdb/get.cgi", 0, lines, 61);
  if (rename(files[0].c_str(), (dir + "/fcdb.now").c_str()) != 0) abort();
  for (int i = 1; i < kSteps; ++i) unlink(files[i].c_str());

  chain_ctx_t_ ctx;
  ctx.dir = dir;
  ctx.handle = make_handle(dir, "/fcdb/get.cgi");
  snprintf(g_deamon_property.FCDB_DELTA_UPDATE, sizeof(g_deamon_property.FCDB_DELTA_UPDATE), "1");
  for (auto _ : state) {
    int r = run_chain(&ctx);
    if (r != 0) {
      state.SkipWithError(("download failed " + std::to_string(r)).c_str());
      break;
    }
  }
  double self_mib = 0, child_mib = 0;
  measure_in_child(run_chain, &ctx, &self_mib, &child_mib);
  state.counters["delta_MiB"] = delta_bytes / (1 << 20);
  state.counters["maxrss_process_MiB"] = mib(maxrss_kb(RUSAGE_SELF));
  state.counters["maxrss_run_MiB"] = self_mib;
  state.counters["maxrss_xdelta3_MiB"] = child_mib;
  free_handle(ctx.handle);
  server.Stop();
  remove_dir(dir);
}
BENCHMARK(BM_DeltaChain5x100MB)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

/* ---- Full update ---- */

std::string random_label(std::mt19937_64 &rng, int min_len, int max_len) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  int len = min_len + static_cast<int>(rng() % static_cast<uint64_t>(max_len - min_len + 1));
  std::string s;
  for (int i = 0; i < len; i++) s += kChars[rng() % 36];
  return s;
}

// Written by a child process, so the writer's memory stays out of this
// process's peak.
void write_million_hosts(const std::string &path) {
  pid_t pid = fork();
  if (pid == 0) {
    static const char *tlds[] = {"com", "net", "org", "jp", "de", "co.uk", "info", "io"};
    std::mt19937_64 rng(20240101);
    urldb::UrlDbWriter w;
    w.version = "2024010101";
    for (int i = 0; i < kHosts; i++) {
      std::string host = random_label(rng, 4, 14) + std::to_string(i) + "." + tlds[rng() % 8];
      if (i % 10 == 0) {
        urldb::PathEntry e;
        e.path = random_label(rng, 2, 10) + "/" + random_label(rng, 0, 12);
        e.rec.category = static_cast<int16_t>(1 + rng() % 500);
        w.add_paths(host, {e});
      } else {
        w.add_domain(host, static_cast<int16_t>(1 + rng() % 500));
      }
    }
    _exit(w.write(path) ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) abort();
}

struct full_ctx_t_ {
  std::string dir;
  std::string gz;
  handle_t_ *handle = nullptr;
};

int run_full(void *p) {
  auto *c = static_cast<full_ctx_t_ *>(p);
  std::string out = c->dir + "/fcdb.new";
  std::vector<char> src(c->gz.begin(), c->gz.end()), dst(out.begin(), out.end());
  src.push_back('\0');
  dst.push_back('\0');
  if (CCsCommon::Decompress(src.data(), dst.data()) != 0) return 1;
  std::string md5;
  if (!fc_download::get_file_md5sum(out, &md5)) return 2;
  if (fc_engine_download_complete(c->handle, 0x1) != 0) return 3;
  picojson::value meta(picojson::object{});
  if (fc_engine_update(c->handle, 0x1, &meta) != 0) return 4;
  // Keep the disk use flat: only the newest image stays.
  unlink((c->dir + "/" + meta.get("fcdb").get<std::string>()).c_str());
  return 0;
}

void BM_FullUpdate1MHosts(benchmark::State &state) {
  const std::string dir = make_dir("full");
  const std::string plain = dir + "/source.db";
  write_million_hosts(plain);
  full_ctx_t_ ctx;
  ctx.dir = dir;
  ctx.gz = dir + "/received.gz";
  std::vector<char> src(plain.begin(), plain.end()), dst(ctx.gz.begin(), ctx.gz.end());
  src.push_back('\0');
  dst.push_back('\0');
  if (CCsCommon::Compress(src.data(), dst.data()) != 0) {
    state.SkipWithError("compress");
    return;
  }
  struct stat st;
  stat(plain.c_str(), &st);
  const double db_mib = static_cast<double>(st.st_size) / (1 << 20);
  unlink(plain.c_str());
  fc_engine_init(0);
  ctx.handle = make_handle(dir, "/fcdb/get.cgi");
  fc_engine_set_enabled_db(ctx.handle, 0);
  for (auto _ : state) {
    int r = run_full(&ctx);
    if (r != 0) {
      state.SkipWithError(("full update failed at step " + std::to_string(r)).c_str());
      break;
    }
  }
  double self_mib = 0, child_mib = 0;
  measure_in_child(run_full, &ctx, &self_mib, &child_mib);
  state.counters["db_MiB"] = db_mib;
  state.counters["maxrss_process_MiB"] = mib(maxrss_kb(RUSAGE_SELF));
  state.counters["maxrss_run_MiB"] = self_mib;
  free_handle(ctx.handle);
  fc_engine_uninit(0);
  remove_dir(dir);
}
BENCHMARK(BM_FullUpdate1MHosts)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

}  // namespace
