// Calls per second of one binding method against a running kvt1d:
//   java Kvt1Bench CONF CALL URL THREADS WARM_MS RUN_MS
// CALL is url2, iab3 or categorize. Each thread has its own session. After
// WARM_MS of calls (so the JIT has compiled the loop) the calls of RUN_MS are
// counted. Prints one line: calls_per_s=N p50_us=N p99_us=N failed=N.

import com.halvern.kvt1.CategorizeResult;
import com.halvern.kvt1.CategoryResult2;
import com.halvern.kvt1.HCTC;
import com.halvern.kvt1.IABCategoryResult3;
import com.halvern.kvt1.Kvt1;
import java.util.Arrays;

public final class Kvt1Bench {
  // A result that came back from the daemon (any code but a transport one).
  static boolean answered(int rc) {
    return rc != 0x20003 && rc != 0x20004 && rc != Kvt1.KVT1_ERR_INTERNAL;
  }

  static final class Worker extends Thread {
    final String conf, call, url;
    final long warmUntil, runUntil;
    long[] latencies = new long[1 << 16];
    int count;
    boolean failed;

    Worker(String conf, String call, String url, long warmUntil, long runUntil) {
      this.conf = conf;
      this.call = call;
      this.url = url;
      this.warmUntil = warmUntil;
      this.runUntil = runUntil;
    }

    int once(HCTC h, CategoryResult2 r2, IABCategoryResult3 iab, CategorizeResult cat) {
      switch (call) {
        case "url2":
          return Kvt1.kvt1_check_url2(h, url, 0, r2);
        case "iab3":
          return Kvt1.kvt1_check_iab3(h, url, Kvt1.KVT1_OPT_IAB, iab);
        default:
          return Kvt1.kvt1_categorize(h, url, 0, 0x30000, cat);
      }
    }

    @Override
    public void run() {
      HCTC h = new HCTC();
      if (Kvt1.kvt1_check_begin(conf, 0, h) != 0) {
        failed = true;
        return;
      }
      CategoryResult2 r2 = new CategoryResult2();
      IABCategoryResult3 iab = new IABCategoryResult3();
      CategorizeResult cat = new CategorizeResult();
      while (System.nanoTime() < warmUntil) {
        if (!answered(once(h, r2, iab, cat))) failed = true;
      }
      while (!failed) {
        long t0 = System.nanoTime();
        if (t0 >= runUntil) break;
        if (!answered(once(h, r2, iab, cat))) failed = true;
        if (count == latencies.length) latencies = Arrays.copyOf(latencies, count * 2);
        latencies[count++] = System.nanoTime() - t0;
      }
      Kvt1.kvt1_check_end(h, 0);
    }
  }

  public static void main(String[] args) throws Exception {
    if (args.length != 6) {
      System.err.println("usage: Kvt1Bench CONF CALL URL THREADS WARM_MS RUN_MS");
      System.exit(2);
    }
    int threads = Integer.parseInt(args[3]);
    long warm = Long.parseLong(args[4]) * 1000000L;
    long run = Long.parseLong(args[5]) * 1000000L;
    long start = System.nanoTime();
    Worker[] workers = new Worker[threads];
    for (int i = 0; i < threads; ++i) {
      workers[i] = new Worker(args[0], args[1], args[2], start + warm, start + warm + run);
      workers[i].start();
    }
    int total = 0, failed = 0;
    for (Worker w : workers) {
      w.join();
      total += w.count;
      if (w.failed) failed++;
    }
    long[] all = new long[total];
    int at = 0;
    for (Worker w : workers) {
      System.arraycopy(w.latencies, 0, all, at, w.count);
      at += w.count;
    }
    Arrays.sort(all);
    double p50 = total == 0 ? 0 : all[(int) (0.50 * (total - 1))] / 1000.0;
    double p99 = total == 0 ? 0 : all[(int) (0.99 * (total - 1))] / 1000.0;
    System.out.printf("calls_per_s=%.1f p50_us=%.2f p99_us=%.2f failed=%d%n", total / (run / 1e9), p50, p99, failed);
  }
}
