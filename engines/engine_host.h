/* What the engines need of the program that carries them (the daemon or
 * the embedded library). Each host implements this interface and
 * registers one instance at start; the engines never include the hosts'
 * own headers. Without a registered host the engines behave as in the
 * daemon, never pause anything and never cancel a download. */
#ifndef KVT1_ENGINES_ENGINE_HOST_H
#define KVT1_ENGINES_ENGINE_HOST_H

enum engine_host_kind_t {
  ENGINE_HOST_DAEMON = 0,
  ENGINE_HOST_EMBEDDED = 1,
};

class engine_host {
 public:
  virtual ~engine_host() = default;

  /* Which program this is: the configuration readers and a few engine
   * operations differ between the two. */
  virtual engine_host_kind_t kind() const = 0;

  /* Lets every worker finish its current request and stops the workers,
   * so that no query runs until resume; queued requests wait. 0, or a
   * negative value when the workers were not running. */
  virtual int worker_threads_pause() = 0;
  /* Starts the workers again; -1 when they already run. */
  virtual int worker_threads_resume() = 0;

  /* Progress of a running download; non-zero asks the transfer to stop
   * as cancelled. */
  virtual int download_callback(unsigned long done, unsigned long total) = 0;
};

/* Registers the host (null unregisters). Called once at start, before the
 * engines are used; the host outlives every engine call. */
void engine_host_set(engine_host *host);
engine_host *engine_host_get();

/* The kind of the registered host; ENGINE_HOST_DAEMON without one. */
engine_host_kind_t engine_host_kind();

/* Plain-function form of the host's download_callback, for the download
 * operations that take a function pointer; 0 without a host. */
int engine_host_download_callback(unsigned long done, unsigned long total);

/* Runs fn with the workers paused (pause, fn, resume); without a host fn
 * simply runs. Returns fn's result. */
template <typename Fn>
int engine_host_while_paused(Fn fn) {
  engine_host *h = engine_host_get();
  if (h) h->worker_threads_pause();
  int r = fn();
  if (h) h->worker_threads_resume();
  return r;
}

#endif
