// The Java binding against a running kvt1d. Run by tests/java/test_binding.cpp:
//   java Kvt1BindingTest CONF STOPPED_CONF C_ANSWERS OLD_IMAGES
// CONF is the daemon's kvt1.conf, STOPPED_CONF one whose socket nobody serves,
// C_ANSWERS the C client's answers to the answer table's inputs, OLD_IMAGES the
// number of old image files left in the daemon's database folder. Exits
// non-zero when any check fails.

import com.halvern.kvt1.CategorizeResult;
import com.halvern.kvt1.CategoryInfo;
import com.halvern.kvt1.CategoryResult2;
import com.halvern.kvt1.CategoryResult3WithIAB;
import com.halvern.kvt1.HCTC;
import com.halvern.kvt1.HCTM;
import com.halvern.kvt1.IABCategoryResult3;
import com.halvern.kvt1.Kvt1;
import com.halvern.kvt1.ListItem;
import com.halvern.kvt1.ListResult;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.atomic.AtomicReference;

public final class Kvt1BindingTest {
  static String conf;
  static String stoppedConf;
  static int oldImages;
  static List<Answer> answers = new ArrayList<>();

  // ---- a minimal harness ----
  interface Body {
    void run() throws Exception;
  }

  static int passed = 0;
  static int failed = 0;

  static void test(String name, Body body) {
    try {
      body.run();
      passed++;
      System.out.println("[ ok ] " + name);
    } catch (Throwable t) {
      failed++;
      System.out.println("[FAIL] " + name + ": " + t);
      for (StackTraceElement e : t.getStackTrace()) {
        if (e.getClassName().startsWith("Kvt1BindingTest")) System.out.println("         at " + e);
      }
    }
  }

  static void check(boolean ok, String what) {
    if (!ok) throw new AssertionError(what);
  }

  static void eq(long want, long got, String what) {
    if (want != got) throw new AssertionError(what + ": want 0x" + Long.toHexString(want) + ", got 0x" + Long.toHexString(got));
  }

  static void eq(Object want, Object got, String what) {
    if (want == null ? got != null : !want.equals(got))
      throw new AssertionError(what + ": want " + want + ", got " + got);
  }

  static <T extends Throwable> void throwsEx(Class<T> type, Body body, String what) {
    try {
      body.run();
    } catch (Throwable t) {
      if (type.isInstance(t)) return;
      throw new AssertionError(what + ": want " + type.getSimpleName() + ", got " + t);
    }
    throw new AssertionError(what + ": want " + type.getSimpleName() + ", nothing thrown");
  }

  static int[] ints(int[] a, int n) {
    return Arrays.copyOf(a, n);
  }

  static HCTC session() {
    HCTC h = new HCTC();
    eq(0, Kvt1.kvt1_check_begin(conf, 0, h), "check_begin");
    return h;
  }

  static HCTM management() {
    HCTM m = new HCTM();
    eq(0, Kvt1.kvt1_dbmng_begin(conf, 0, m), "dbmng_begin");
    return m;
  }

  // ---- the C client's answers ----
  static final class Answer {
    String name, call, url;
    int option, option2, result, count;
    Map<String, String> fields = new LinkedHashMap<>();

    int[] ints(String key) {
      String v = fields.get(key);
      if (v == null) throw new AssertionError("answers file has no " + key);
      if (v.equals("-")) return new int[0];
      return Arrays.stream(v.split(",")).mapToInt(Integer::parseInt).toArray();
    }

    String[] texts(String key) {
      String v = fields.get(key);
      if (v.equals("-")) return new String[0];
      String[] parts = v.split(",");
      String[] out = new String[parts.length];
      for (int i = 0; i < parts.length; ++i) out[i] = unhex(parts[i]);
      return out;
    }
  }

  static String unhex(String h) {
    if (h.equals("-")) return "";
    byte[] b = new byte[h.length() / 2];
    for (int i = 0; i < b.length; ++i) b[i] = (byte) Integer.parseInt(h.substring(2 * i, 2 * i + 2), 16);
    return new String(b, StandardCharsets.UTF_8);
  }

  static void readAnswers(String path) throws Exception {
    for (String line : Files.readAllLines(Paths.get(path))) {
      if (line.isEmpty()) continue;
      String[] f = line.split("\t");
      Answer a = new Answer();
      a.name = unhex(f[0]);
      a.call = f[1];
      a.url = unhex(f[2]);
      a.option = Integer.parseInt(f[3]);
      a.option2 = Integer.parseInt(f[4]);
      a.result = Integer.parseInt(f[5]);
      a.count = Integer.parseInt(f[6]);
      for (int i = 7; i < f.length; ++i) {
        int eqAt = f[i].indexOf('=');
        a.fields.put(f[i].substring(0, eqAt), f[i].substring(eqAt + 1));
      }
      answers.add(a);
    }
    check(!answers.isEmpty(), "answers file is empty");
  }

  static Answer answer(String call, String url, int option) {
    for (Answer a : answers)
      if (a.call.equals(call) && a.url.equals(url) && a.option == option) return a;
    throw new AssertionError("no C answer for " + call + " " + url);
  }

  // Runs the call an answer was made with and compares every field the
  // binding copies. Throws AssertionError naming the first difference.
  static void replay(HCTC h, Answer a) {
    String what = a.name + " (" + a.call + " " + a.url + ")";
    int n = a.count;
    switch (a.call) {
      case "url2": {
        CategoryResult2 r = new CategoryResult2();
        eq(a.result, Kvt1.kvt1_check_url2(h, a.url, a.option, r), what + " result");
        if (a.result != 0) return;
        eq(n, r.count, what + " count");
        eq(Arrays.toString(a.ints("category")), Arrays.toString(ints(r.category, n)), what + " category");
        eq(Arrays.toString(a.ints("flag")), Arrays.toString(ints(r.flag, n)), what + " flag");
        eq(Arrays.toString(a.ints("matched_index")), Arrays.toString(ints(r.matched_index, n)), what + " matched_index");
        eq(Arrays.toString(a.ints("matched_length")), Arrays.toString(ints(r.matched_length, n)),
            what + " matched_length");
        eq(Arrays.toString(a.ints("category_secondary")), Arrays.toString(ints(r.category_secondary, n)),
            what + " category_secondary");
        eq(Arrays.toString(a.ints("category_security")), Arrays.toString(ints(r.category_security, n)),
            what + " category_security");
        eq(Arrays.toString(a.texts("matched_url")), Arrays.toString(Arrays.copyOf(r.matched_url, n)),
            what + " matched_url");
        return;
      }
      case "iab3": {
        IABCategoryResult3 r = new IABCategoryResult3();
        eq(a.result, Kvt1.kvt1_check_iab3(h, a.url, a.option, r), what + " result");
        if (a.result != 0) return;
        eq(n, r.count, what + " count");
        eq(648, r.size, what + " size");
        String[] keys = {"iab_t1_category", "iab_t2_category", "level", "flag", "iab_t3_category", "iab_t4_category",
            "zol_content_rating", "zol_non_standard", "zol_illegal_content", "zol_brand_safe"};
        int[][] got = {r.iab_t1_category, r.iab_t2_category, r.level, r.flag, r.iab_t3_category, r.iab_t4_category,
            r.zol_content_rating, r.zol_non_standard, r.zol_illegal_content, r.zol_brand_safe};
        for (int k = 0; k < keys.length; ++k)
          eq(Arrays.toString(a.ints(keys[k])), Arrays.toString(ints(got[k], n)), what + " " + keys[k]);
        return;
      }
      case "categorize": {
        CategorizeResult r = new CategorizeResult();
        eq(a.result, Kvt1.kvt1_categorize(h, a.url, a.option, a.option2, r), what + " result");
        if (a.result != 0) return;
        eq(n, r.count, what + " count");
        String[] keys = {"type", "category", "category_secondary", "category_security", "reputation", "flag",
            "age_rating", "country_code_length", "location_string_length", "category_group_count", "volume_index"};
        int[][] got = {r.type, r.category, r.category_secondary, r.category_security, r.reputation, r.flag,
            r.age_rating, r.country_code_length, r.location_string_length, r.category_group_count, r.volume_index};
        for (int k = 0; k < keys.length; ++k)
          eq(Arrays.toString(a.ints(keys[k])), Arrays.toString(ints(got[k], n)), what + " " + keys[k]);
        eq(Arrays.toString(a.texts("country_code")), Arrays.toString(Arrays.copyOf(r.country_code, n)),
            what + " country_code");
        eq(Arrays.toString(a.texts("location_string")), Arrays.toString(Arrays.copyOf(r.location_string, n)),
            what + " location_string");
        int[] groups = new int[n * 16];
        for (int i = 0; i < n; ++i) System.arraycopy(r.category_group[i], 0, groups, i * 16, 16);
        eq(Arrays.toString(a.ints("category_group")), Arrays.toString(groups), what + " category_group");
        return;
      }
      default:
        throw new AssertionError("unknown call " + a.call);
    }
  }

  // ---- the tests ----

  static void sessions() {
    HCTC h = new HCTC();
    eq(Kvt1.KVT1_ERR_CONNECTFAIL, Kvt1.kvt1_check_begin(stoppedConf, 0, h), "check_begin on a stopped daemon");
    eq(0, h.handle, "handle after a failed begin");
    eq(Kvt1.KVT1_ERR_INVALIDPARAMETER, Kvt1.kvt1_check_begin(null, 0, h), "check_begin without a path");
    eq(0, h.handle, "handle after a begin without a path");
    eq(0, Kvt1.kvt1_check_begin(conf, 0, h), "check_begin");
    check(h.handle != 0, "a begun session has a handle");
    eq(0, Kvt1.kvt1_check_reload(h, 0), "check_reload");
    eq(0, Kvt1.kvt1_check_end(h, 0), "check_end");
    eq(0, h.handle, "handle after end");
    throwsEx(IllegalStateException.class, () -> Kvt1.kvt1_check_end(h, 0), "a second check_end");
    throwsEx(IllegalArgumentException.class, () -> Kvt1.kvt1_check_begin(conf, 0, null), "check_begin(null)");
    throwsEx(IllegalArgumentException.class, () -> Kvt1.kvt1_check_end(null, 0), "check_end(null)");

    HCTM m = new HCTM();
    eq(Kvt1.KVT1_ERR_CONNECTFAIL, Kvt1.kvt1_dbmng_begin(stoppedConf, 0, m), "dbmng_begin on a stopped daemon");
    eq(0, m.handle, "handle after a failed dbmng_begin");
    eq(0, Kvt1.kvt1_dbmng_begin(conf, 0, m), "dbmng_begin");
    check(m.handle != 0, "a begun management session has a handle");
    eq(0, Kvt1.kvt1_dbmng_end(m, 0), "dbmng_end");
    eq(0, m.handle, "handle after dbmng_end");
    throwsEx(IllegalStateException.class, () -> Kvt1.kvt1_dbmng_end(m, 0), "a second dbmng_end");
    throwsEx(IllegalArgumentException.class, () -> Kvt1.kvt1_dbmng_begin(conf, 0, null), "dbmng_begin(null)");
    throwsEx(IllegalArgumentException.class, () -> Kvt1.kvt1_dbmng_end(null, 0), "dbmng_end(null)");
  }

  interface CheckCall {
    int run(HCTC h);
  }

  interface ManagementCall {
    int run(HCTM m);
  }

  // Every method that takes a session: an ended one and a null one throw,
  // and the JVM lives on.
  static void endedAndNullHandles() {
    Map<String, CheckCall> checks = new LinkedHashMap<>();
    checks.put("check_reload", h -> Kvt1.kvt1_check_reload(h, 0));
    checks.put("check_url2", h -> Kvt1.kvt1_check_url2(h, "http://news.example/", 0, new CategoryResult2()));
    checks.put("check_iab3",
        h -> Kvt1.kvt1_check_iab3(h, "http://news.example/", Kvt1.KVT1_OPT_IAB, new IABCategoryResult3()));
    checks.put("check_url3_with_iab",
        h -> Kvt1.kvt1_check_url3_with_iab(h, "http://news.example/", 0, new CategoryResult3WithIAB()));
    checks.put("check_dbversion", h -> Kvt1.kvt1_check_dbversion(h, new String[1], new int[1]));
    checks.put("categorize", h -> Kvt1.kvt1_categorize(h, "news.example", 0, 0x30000, new CategorizeResult()));
    checks.put("categorize_clear_cachedb", h -> Kvt1.kvt1_categorize_clear_cachedb(h, 0, null));
    checks.put("get_info_list", h -> Kvt1.kvt1_get_info_list(h, 0, null, new int[1]));
    checks.put("get_info_detail", h -> Kvt1.kvt1_get_info_detail(h, 0, 20, new CategoryInfo()));
    checks.put("check_list_cat_versionset", h -> Kvt1.kvt1_check_list_cat_versionset(h, 0, new ListResult()));
    checks.put("check_free_list_cat_versionset",
        h -> Kvt1.kvt1_check_free_list_cat_versionset(h, new ListResult()));
    checks.put("check_end", h -> Kvt1.kvt1_check_end(h, 0));
    HCTC ended = session();
    eq(0, Kvt1.kvt1_check_end(ended, 0), "check_end");
    for (Map.Entry<String, CheckCall> c : checks.entrySet()) {
      throwsEx(IllegalStateException.class, () -> c.getValue().run(ended), c.getKey() + " on an ended session");
      throwsEx(IllegalStateException.class, () -> c.getValue().run(new HCTC()),
          c.getKey() + " on a session never begun");
      throwsEx(IllegalArgumentException.class, () -> c.getValue().run(null), c.getKey() + " on a null handle");
    }

    Map<String, ManagementCall> calls = new LinkedHashMap<>();
    calls.put("dbmng_download", m -> Kvt1.kvt1_dbmng_download(m, 0));
    calls.put("dbmng_update", m -> Kvt1.kvt1_dbmng_update(m, 0x10));
    calls.put("dbmng_clear_cachedb", m -> Kvt1.kvt1_dbmng_clear_cachedb(m, 0, null));
    calls.put("dbmng_open_usrdb", m -> Kvt1.kvt1_dbmng_open_usrdb(m, 0));
    calls.put("dbmng_close_usrdb", m -> Kvt1.kvt1_dbmng_close_usrdb(m, 0));
    calls.put("dbmng_add_usrdb", m -> Kvt1.kvt1_dbmng_add_usrdb(m, 40, 0, "http://x.example/", 0));
    calls.put("dbmng_extra_download", m -> Kvt1.kvt1_dbmng_extra_download(m, 0));
    calls.put("dbmng_keyword_download", m -> Kvt1.kvt1_dbmng_keyword_download(m, 0));
    calls.put("dbmng_open_usrcategory", m -> Kvt1.kvt1_dbmng_open_usrcategory(m, 0));
    calls.put("dbmng_close_usrcategory", m -> Kvt1.kvt1_dbmng_close_usrcategory(m, 0));
    calls.put("dbmng_add_usrcategory", m -> Kvt1.kvt1_dbmng_add_usrcategory(m, 0, "a", "1", "n", "d", "e"));
    calls.put("dbmng_del_old_mmap", m -> Kvt1.kvt1_dbmng_del_old_mmap(m, 0, new ListResult()));
    calls.put("dbmng_free_del_old_mmap", m -> Kvt1.kvt1_dbmng_free_del_old_mmap(m, new ListResult()));
    calls.put("dbmng_end", m -> Kvt1.kvt1_dbmng_end(m, 0));
    HCTM endedM = management();
    eq(0, Kvt1.kvt1_dbmng_end(endedM, 0), "dbmng_end");
    for (Map.Entry<String, ManagementCall> c : calls.entrySet()) {
      throwsEx(IllegalStateException.class, () -> c.getValue().run(endedM), c.getKey() + " on an ended session");
      throwsEx(IllegalArgumentException.class, () -> c.getValue().run(null), c.getKey() + " on a null handle");
    }
    // The binding still works after all of that.
    HCTC h = session();
    CategoryResult2 r = new CategoryResult2();
    eq(0, Kvt1.kvt1_check_url2(h, "http://news.example/", 0, r), "check_url2 afterwards");
    eq(1, r.count, "count afterwards");
    eq(0, Kvt1.kvt1_check_end(h, 0), "check_end");
  }

  static void answersMatchTheCClient() {
    HCTC h = session();
    int hits = 0;
    for (Answer a : answers) {
      replay(h, a);
      if (a.count > 0) hits++;
    }
    // The table has inputs with items; an idle daemon answering nothing
    // would make both sides agree trivially.
    check(hits > 0, "the C answers carry items");
    eq(0, Kvt1.kvt1_check_end(h, 0), "check_end");
  }

  static void fillInts(int[] a, int v) {
    Arrays.fill(a, v);
  }

  // A result object used for a hit and then a miss must not report the
  // hit's items again; a failed call leaves it alone.
  static void reusedResultObjects() {
    HCTC h = session();
    CategoryResult2 r2 = new CategoryResult2();
    eq(0, Kvt1.kvt1_check_url2(h, "http://both.example/", 0, r2), "url2 hit");
    eq(2, r2.count, "url2 hit count");
    eq("[41, 29]", Arrays.toString(ints(r2.category, 2)), "url2 hit categories");
    check(r2.matched_url[0] != null && r2.matched_url[1] != null, "url2 hit matched URLs");
    eq(0, Kvt1.kvt1_check_url2(h, "http://nothing.example/", 0, r2), "url2 miss");
    eq(0, r2.count, "url2 count after a miss");
    for (int[] a : new int[][] {r2.category, r2.flag, r2.matched_index, r2.matched_length})
      eq("[0, 0]", Arrays.toString(ints(a, 2)), "url2 arrays after a miss");
    eq(null, r2.matched_url[0], "url2 matched_url[0] after a miss");
    eq(null, r2.matched_url[1], "url2 matched_url[1] after a miss");
    eq(0, Kvt1.kvt1_check_url2(h, "http://news.example/", 0, r2), "url2 hit again");
    eq(1, r2.count, "url2 count of the next hit");
    eq(20, r2.category[0], "url2 category of the next hit");
    // A refused URL is a failure: the object keeps the last answer.
    eq(0x50001, Kvt1.kvt1_check_url2(h, "http://blocked.example/", 0, r2), "url2 refused");
    eq(1, r2.count, "url2 count after a failure");
    eq(20, r2.category[0], "url2 category after a failure");

    CategorizeResult c = new CategorizeResult();
    eq(0, Kvt1.kvt1_categorize(h, "news.example", 0, 0x30000, c), "categorize hit");
    eq(1, c.count, "categorize hit count");
    eq(3, c.category_group_count[0], "categorize hit group count");
    // Entries past the group count are 0 even where the row held others.
    Arrays.fill(c.category_group[0], 9);
    eq(0, Kvt1.kvt1_categorize(h, "news.example", 0, 0x30000, c), "categorize hit over a used row");
    eq("[1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]", Arrays.toString(c.category_group[0]),
        "group row of the hit");
    eq(0, Kvt1.kvt1_categorize(h, "192.0.2.1", 0, 0x30000, c), "categorize IP hit");
    eq("jp", c.country_code[0], "country of the IP hit");
    eq(0, Kvt1.kvt1_categorize(h, "http://nothing.example/", 0, 0x30000, c), "categorize miss");
    eq(0, c.count, "categorize count after a miss");
    eq(0, c.category[0], "categorize category after a miss");
    eq(0, c.type[0], "categorize type after a miss");
    eq(null, c.country_code[0], "categorize country after a miss");
    eq("[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]", Arrays.toString(c.category_group[0]),
        "categorize group row after a miss");

    // Without the keyword database the daemon answers the IAB check with
    // KVT1_ERR_NOTIMPL: a failure, so the object keeps what it held.
    IABCategoryResult3 iab = new IABCategoryResult3();
    iab.count = 3;
    Arrays.fill(iab.iab_t1_category, 7);
    eq(Kvt1.KVT1_ERR_NOTIMPL, Kvt1.kvt1_check_iab3(h, "http://news.example/", Kvt1.KVT1_OPT_IAB, iab),
        "iab3 without the keyword database");
    eq(3, iab.count, "iab3 count after a failure");
    eq(7, iab.iab_t1_category[0], "iab3 item after a failure");
    // A call the C library refuses (no IAB bit) changes nothing either.
    eq(Kvt1.KVT1_ERR_INVALIDPARAMETER, Kvt1.kvt1_check_iab3(h, "http://news.example/", 0, iab), "iab3 without its bit");
    eq(3, iab.count, "iab3 count after a refused call");

    // No C call stands behind this method: the object stays as it was.
    CategoryResult3WithIAB w = new CategoryResult3WithIAB();
    w.count = 4;
    w.category[0] = 99;
    eq(Kvt1.KVT1_ERR_NOTIMPL, Kvt1.kvt1_check_url3_with_iab(h, "http://news.example/", 0, w), "url3_with_iab");
    eq(4, w.count, "url3_with_iab count");
    eq(99, w.category[0], "url3_with_iab category");
    eq(0, Kvt1.kvt1_check_end(h, 0), "check_end");
  }

  // Short and null arrays and null objects throw IllegalArgumentException
  // before anything is written, and the session goes on.
  static void shortAndNullArrays() {
    HCTC h = session();
    Map<String, Body> cases = new LinkedHashMap<>();
    // both.example gives two items.
    cases.put("url2 category of one entry", () -> {
      CategoryResult2 r = new CategoryResult2();
      r.count = 5;
      r.category = new int[1];
      r.flag[0] = 77;
      Kvt1.kvt1_check_url2(h, "http://both.example/", 0, r);
      throw new AssertionError("returned (count " + r.count + ")");
    });
    cases.put("url2 null matched_url", () -> {
      CategoryResult2 r = new CategoryResult2();
      r.matched_url = null;
      Kvt1.kvt1_check_url2(h, "http://both.example/", 0, r);
    });
    cases.put("url2 null flag array", () -> {
      CategoryResult2 r = new CategoryResult2();
      r.flag = null;
      Kvt1.kvt1_check_url2(h, "http://news.example/", 0, r);
    });
    cases.put("url2 null result", () -> Kvt1.kvt1_check_url2(h, "http://news.example/", 0, null));
    cases.put("iab3 null result", () -> Kvt1.kvt1_check_iab3(h, "http://news.example/", Kvt1.KVT1_OPT_IAB, null));
    cases.put("url3_with_iab null result", () -> Kvt1.kvt1_check_url3_with_iab(h, "http://news.example/", 0, null));
    cases.put("categorize short group row", () -> {
      CategorizeResult r = new CategorizeResult();
      r.category_group[0] = new int[3];
      Kvt1.kvt1_categorize(h, "news.example", 0, 0x30000, r);
    });
    cases.put("categorize null group row", () -> {
      CategorizeResult r = new CategorizeResult();
      r.category_group[0] = null;
      Kvt1.kvt1_categorize(h, "news.example", 0, 0x30000, r);
    });
    cases.put("categorize empty country array", () -> {
      CategorizeResult r = new CategorizeResult();
      r.country_code = new String[0];
      Kvt1.kvt1_categorize(h, "192.0.2.1", 0, 0x30000, r);
    });
    cases.put("categorize short category array", () -> {
      CategorizeResult r = new CategorizeResult();
      r.category = new int[2];
      Kvt1.kvt1_categorize(h, "http://a.b.deep.example/", 0, 0x30000, r);
    });
    cases.put("categorize null result", () -> Kvt1.kvt1_categorize(h, "news.example", 0, 0x30000, null));
    cases.put("dbversion null size", () -> Kvt1.kvt1_check_dbversion(h, new String[1], null));
    cases.put("dbversion empty size", () -> Kvt1.kvt1_check_dbversion(h, new String[1], new int[0]));
    cases.put("dbversion empty version", () -> Kvt1.kvt1_check_dbversion(h, new String[0], new int[1]));
    cases.put("info_list null count", () -> Kvt1.kvt1_get_info_list(h, 0, new int[8], null));
    cases.put("info_list ids of one entry", () -> Kvt1.kvt1_get_info_list(h, 0, new int[1], new int[1]));
    cases.put("info_detail null info", () -> Kvt1.kvt1_get_info_detail(h, 0, 20, null));
    cases.put("list_cat_versionset null list", () -> Kvt1.kvt1_check_list_cat_versionset(h, 0, null));
    cases.put("free_list_cat_versionset null list", () -> Kvt1.kvt1_check_free_list_cat_versionset(h, null));
    for (Map.Entry<String, Body> c : cases.entrySet())
      throwsEx(IllegalArgumentException.class, c.getValue(), c.getKey());

    // Nothing was written into an object whose array was found short.
    CategoryResult2 r = new CategoryResult2();
    r.count = 5;
    r.category = new int[1];
    r.flag[0] = 77;
    throwsEx(IllegalArgumentException.class, () -> Kvt1.kvt1_check_url2(h, "http://both.example/", 0, r),
        "url2 short again");
    eq(5, r.count, "count after a short array");
    eq(77, r.flag[0], "flag after a short array");
    CategorizeResult c = new CategorizeResult();
    c.category_group[1] = new int[2];
    throwsEx(IllegalArgumentException.class,
        () -> Kvt1.kvt1_categorize(h, "http://a.b.deep.example/", 0, 0x30000, c), "categorize short second row");
    eq(0, c.count, "categorize count after a short row");
    eq(0, c.category[0], "categorize category after a short row");

    // Null texts go to the C calls, which refuse them.
    eq(Kvt1.KVT1_ERR_INVALIDPARAMETER, Kvt1.kvt1_check_url2(h, null, 0, new CategoryResult2()), "url2 null URL");
    eq(Kvt1.KVT1_ERR_INVALIDPARAMETER, Kvt1.kvt1_categorize(h, null, 0, 0x30000, new CategorizeResult()),
        "categorize null URL");
    // Arrays exactly as long as the answer are enough.
    CategoryResult2 exact = new CategoryResult2();
    exact.category = new int[2];
    exact.flag = new int[2];
    exact.matched_url = new String[2];
    eq(0, Kvt1.kvt1_check_url2(h, "http://both.example/", 0, exact), "url2 with arrays of two");
    eq("[41, 29]", Arrays.toString(exact.category), "categories into arrays of two");
    eq(0, Kvt1.kvt1_check_end(h, 0), "check_end");
  }

  static void informationAndLists() {
    HCTC h = session();
    int[] size = {-1};
    eq(0, Kvt1.kvt1_check_dbversion(h, null, size), "dbversion size query");
    String want = "FC:2024010101,SC:2024010102,KW:,SMALL:2024010101005,IP:2024010100";
    eq(want.length() + 1, size[0], "dbversion size");
    String[] version = new String[1];
    size[0] = 0;
    eq(0, Kvt1.kvt1_check_dbversion(h, version, size), "dbversion");
    eq(want, version[0], "dbversion text");
    eq(want.length() + 1, size[0], "dbversion size with the text");

    int[] count = {0, 77};
    eq(0, Kvt1.kvt1_get_info_list(h, 0, null, count), "info_list count query");
    check(count[0] >= 3, "category count " + count[0]);
    eq(77, count[1], "info_list count query writes count[0] only");
    int[] ids = new int[count[0]];
    eq(0, Kvt1.kvt1_get_info_list(h, 0, ids, count), "info_list");
    List<Integer> idList = new ArrayList<>();
    for (int id : ids) idList.add(id);
    check(idList.containsAll(List.of(20, 21, 25)), "category ids " + idList);
    int[] groups = new int[8];
    eq(0, Kvt1.kvt1_get_info_list(h, 4, groups, count), "group list");
    eq(3, count[0], "group count");
    int[] sorted = ints(groups, 3);
    Arrays.sort(sorted);
    eq("[1, 2, 3]", Arrays.toString(sorted), "group ids");

    Object[][] details = {{0, 20, 0, "News"}, {0, 21, 0, "Deep"}, {4, 2, 0, "Two"},
        {0, 9999, Kvt1.KVT1_RET_CATEGORYNOTFOUND, "keep"}, {4, 77, Kvt1.KVT1_RET_CATEGORYNOTFOUND, "keep"}};
    for (Object[] d : details) {
      CategoryInfo info = new CategoryInfo();
      info.name = "keep";
      info.description = "keep";
      String what = "detail " + d[0] + "/" + d[1];
      eq((int) d[2], Kvt1.kvt1_get_info_detail(h, (int) d[0], (int) d[1], info), what);
      eq(d[3], info.name, what + " name");
      if ((int) d[2] == 0) {
        check(info.description != null && info.extra_info != null, what + " texts");
      } else {
        eq("keep", info.description, what + " description untouched");
      }
    }

    for (int flags = 0; flags <= 1; ++flags) {
      String what = "cat_versionset flags " + flags;
      ListResult l = new ListResult();
      eq(0, Kvt1.kvt1_check_list_cat_versionset(h, flags, l), what);
      check(l.handle != 0, what + " handle");
      eq(24, l.size, what + " size");
      eq(1 + flags, l.list_count, what + " list_count");
      eq(12, l.column_count, what + " column_count");
      eq(1 + flags, l.items.size(), what + " items");
      for (ListItem item : l.items) eq(12, item.columns.size(), what + " columns");
      for (String column : l.items.get(flags).columns) eq("2021090101", column, what + " column");
      eq(0, Kvt1.kvt1_check_free_list_cat_versionset(h, l), what + " free");
      eq(0, l.handle, what + " handle after free");
      eq(null, l.items, what + " items after free");
      eq(Kvt1.KVT1_ERR_INVALIDPARAMETER, Kvt1.kvt1_check_free_list_cat_versionset(h, l), what + " second free");
    }
    // Many lists in a row: each call's locals go when it returns.
    for (int i = 0; i < 2000; ++i) {
      ListResult l = new ListResult();
      eq(0, Kvt1.kvt1_check_list_cat_versionset(h, 1, l), "list " + i);
      eq(0, Kvt1.kvt1_check_free_list_cat_versionset(h, l), "free " + i);
    }
    eq(0, Kvt1.kvt1_check_end(h, 0), "check_end");
  }

  // 8 threads, each with its own session, replay the table at once.
  static void threadsWithTheirOwnSessions() throws Exception {
    AtomicReference<Throwable> fault = new AtomicReference<>();
    Thread[] threads = new Thread[8];
    for (int t = 0; t < threads.length; ++t) {
      threads[t] = new Thread(() -> {
        try {
          HCTC h = session();
          for (int round = 0; round < 5; ++round)
            for (Answer a : answers) replay(h, a);
          eq(0, Kvt1.kvt1_check_end(h, 0), "check_end");
        } catch (Throwable e) {
          fault.compareAndSet(null, e);
        }
      });
      threads[t].start();
    }
    for (Thread t : threads) t.join();
    if (fault.get() != null) throw new AssertionError("a thread failed: " + fault.get(), fault.get());
  }

  static void callsWithoutASession() {
    Object[][] names = {{0, "KVT1_ERR_END"}, {Kvt1.KVT1_ERR_BADHANDLE, "KVT1_ERR_BADHANDLE"},
        {Kvt1.KVT1_ERR_NOTIMPL, "KVT1_ERR_NOTIMPL"}, {0x7777777, "Unknown Error"}};
    for (Object[] n : names) eq(n[1], Kvt1.kvt1_error_string((int) n[0]), "error_string " + n[0]);
    // The client library leaves these to the embedded one.
    eq(Kvt1.KVT1_ERR_NOTIMPL, Kvt1.kvt1_init("a", "b"), "init");
    eq(Kvt1.KVT1_ERR_NOTIMPL, Kvt1.kvt1_init(null, null), "init without texts");
    eq(Kvt1.KVT1_ERR_NOTIMPL, Kvt1.kvt1_fini(), "fini");
    eq(Kvt1.KVT1_ERR_NOTIMPL, Kvt1.kvt1_trace_log_rotate(), "trace_log_rotate");
    eq(Kvt1.KVT1_ERR_NOTIMPL, Kvt1.kvt1_trace_log_set_level(3), "trace_log_set_level");
    eq(Kvt1.KVT1_ERR_NOTIMPL, Kvt1.kvt1_reserve_cat_versionset("2021090101"), "reserve_cat_versionset");
    HCTC h = session();
    eq(Kvt1.KVT1_ERR_NOTIMPL, Kvt1.kvt1_categorize_clear_cachedb(h, 0, "news.example"), "categorize_clear_cachedb");
    eq(0, Kvt1.kvt1_check_end(h, 0), "check_end");
  }

  // Management calls, last: the user database edit replaces the table's
  // user entries.
  static void managementCalls() {
    HCTM m = management();
    // The server offers the installed main database and no small one:
    // KVT1_ERR_DL_SMALLDBFAIL_NOT_NEED_TO_UPDATE.
    eq(0x10040, Kvt1.kvt1_dbmng_download(m, 0), "download of the installed version");
    eq(0, Kvt1.kvt1_dbmng_update(m, 0x10), "update clearing the result cache");
    eq(0, Kvt1.kvt1_dbmng_clear_cachedb(m, 0, null), "clear_cachedb of every domain");
    eq(0, Kvt1.kvt1_dbmng_clear_cachedb(m, 0, "news.example"), "clear_cachedb of one domain");
    int extra = Kvt1.kvt1_dbmng_extra_download(m, 0);
    check(extra != 0, "extra_download without a server answers a failure, got 0");
    int keyword = Kvt1.kvt1_dbmng_keyword_download(m, 0);
    check(keyword != 0, "keyword_download without a server answers a failure, got 0");

    eq(0, Kvt1.kvt1_dbmng_open_usrdb(m, 0), "open_usrdb");
    Object[][] adds = {{"http://java.example/", 40, 0, 0}, {"http://", 40, 0, Kvt1.KVT1_ERR_INVALIDURL},
        {"http://kind.example/", 40, 2, Kvt1.KVT1_ERR_INVALIDPARAMETER},
        {"http://bad-category.example/", 0, 0, 0x1003D}, {null, 40, 0, Kvt1.KVT1_ERR_INVALIDPARAMETER}};
    for (Object[] a : adds)
      eq((int) a[3], Kvt1.kvt1_dbmng_add_usrdb(m, (int) a[1], 0, (String) a[0], (int) a[2]), "add_usrdb " + a[0]);
    eq(0, Kvt1.kvt1_dbmng_close_usrdb(m, 0), "close_usrdb");
    eq(0, Kvt1.kvt1_dbmng_update(m, 0x2), "update of the user database");

    eq(0, Kvt1.kvt1_dbmng_open_usrcategory(m, 0), "open_usrcategory");
    eq(Kvt1.KVT1_ERR_INVALIDPARAMETER, Kvt1.kvt1_dbmng_add_usrcategory(m, 0, null, "901", "n", "d", "e"),
        "add_usrcategory without a file type");
    eq(0, Kvt1.kvt1_dbmng_add_usrcategory(m, 0, "C", "901", "Java", "From Java", "extra"), "add_usrcategory");
    eq(0, Kvt1.kvt1_dbmng_close_usrcategory(m, 0), "close_usrcategory");

    // A dry run lists the old images the test host left in the database
    // folder: a list of thousands of rows in one call.
    ListResult l = new ListResult();
    eq(0, Kvt1.kvt1_dbmng_del_old_mmap(m, 1, l), "del_old_mmap dry run");
    check(l.handle != 0 && l.items != null, "old image list");
    eq(l.list_count, l.items.size(), "old image items");
    int left = 0;
    for (int i = 0; i < l.items.size(); ++i) {
      ArrayList<String> columns = l.items.get(i).columns;
      eq(l.column_count, columns.size(), "columns of row " + i);
      if (columns.get(0).matches(".*/fcdb\\.now\\.20000\\d{5}\\.001\\.map")) left++;
    }
    // Beside them, images the user database update above left behind.
    eq(oldImages, left, "rows naming the old images left by the host");
    eq(0, Kvt1.kvt1_dbmng_free_del_old_mmap(m, l), "free_del_old_mmap");
    eq(0, l.handle, "handle after free");
    eq(null, l.items, "items after free");
    eq(Kvt1.KVT1_ERR_INVALIDPARAMETER, Kvt1.kvt1_dbmng_free_del_old_mmap(m, l), "free of a freed list");
    eq(0, Kvt1.kvt1_dbmng_end(m, 0), "dbmng_end");

    // The edit is answered by the next check.
    HCTC h = session();
    CategoryResult2 r = new CategoryResult2();
    eq(0, Kvt1.kvt1_check_url2(h, "http://java.example/", 0, r), "url2 of the added URL");
    eq(1, r.count, "items of the added URL");
    eq(40, r.category[0], "category of the added URL");
    eq(0, Kvt1.kvt1_check_end(h, 0), "check_end");
  }

  public static void main(String[] args) throws Exception {
    if (args.length != 4) {
      System.err.println("usage: Kvt1BindingTest CONF STOPPED_CONF C_ANSWERS OLD_IMAGES");
      System.exit(2);
    }
    conf = args[0];
    stoppedConf = args[1];
    readAnswers(args[2]);
    oldImages = Integer.parseInt(args[3]);
    test("sessions", Kvt1BindingTest::sessions);
    test("ended and null handles", Kvt1BindingTest::endedAndNullHandles);
    test("answers match the C client", Kvt1BindingTest::answersMatchTheCClient);
    test("reused result objects", Kvt1BindingTest::reusedResultObjects);
    test("short and null arrays", Kvt1BindingTest::shortAndNullArrays);
    test("information and lists", Kvt1BindingTest::informationAndLists);
    test("8 threads with their own sessions", Kvt1BindingTest::threadsWithTheirOwnSessions);
    test("calls without a session", Kvt1BindingTest::callsWithoutASession);
    test("management calls", Kvt1BindingTest::managementCalls);
    System.out.println(passed + " passed, " + failed + " failed");
    System.exit(failed == 0 ? 0 : 1);
  }
}
