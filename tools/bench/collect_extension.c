/* A WebKitGTK web process extension for tools/bench/cycles_memory.py: on
 * request it has the page's process collect, so that the script reads the
 * memory the page still holds rather than what the collector has not got to
 * yet. Tessal loads it only in a measuring run of connect cycles, from the
 * folder that TESSAL_BENCH_WEB_EXTENSIONS names.
 *
 * Every line written to the FIFO named by TESSAL_BENCH_COLLECT asks for one
 * collection: a full, synchronous collection of the page's JavaScript heap,
 * then the allocators' free pages handed back to the system (WebKit's own
 * allocator, as its scavenger does in its own time, and the C heap's). The
 * answer, "collected <n> <ms>\n" (n counting from 1, the time it took), is
 * appended to the file named by TESSAL_BENCH_COLLECTED.
 *
 * Built by the script:
 *   cc -shared -fPIC -O2 collect_extension.c \
 *     $(pkg-config --cflags --libs webkit2gtk-web-extension-4.1) -o libcollect.so */
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <JavaScriptCore/JavaScript.h>
#include <glib-unix.h>
#include <webkit2/webkit-web-extension.h>

/* Exported by JavaScriptCore without a public header: the collection that
 * JSGarbageCollect only suggests, done now, and the return of the free
 * pages of WebKit's allocator (WTF::releaseFastMallocFreeMemory()). */
extern void JSSynchronousGarbageCollectForDebugging(JSContextRef context);
extern void release_fast_malloc_free_memory(void) __asm__("_ZN3WTF27releaseFastMallocFreeMemoryEv");

static WebKitWebPage *page;
static const char *answers;
static unsigned collections;

static void collect(void) {
  const gint64 began = g_get_monotonic_time();
  if (page != NULL) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitFrame *frame = webkit_web_page_get_main_frame(page);
    JSGlobalContextRef context = frame != NULL ? webkit_frame_get_javascript_global_context(frame) : NULL;
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (context != NULL) JSSynchronousGarbageCollectForDebugging(context);
  }
  release_fast_malloc_free_memory();
  malloc_trim(0);
  FILE *out = fopen(answers, "a");
  if (out == NULL) return;
  fprintf(out, "collected %u %.0f\n", ++collections, (g_get_monotonic_time() - began) / 1000.0);
  fclose(out);
}

/* Each line read asks for one collection. */
static gboolean on_request(gint fd, GIOCondition condition, gpointer unused) {
  (void)condition;
  (void)unused;
  char buffer[256];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) {
    for (ssize_t i = 0; i < got; i++) {
      if (buffer[i] == '\n') collect();
    }
  }
  return G_SOURCE_CONTINUE;
}

static void on_page_created(WebKitWebExtension *extension, WebKitWebPage *created, gpointer unused) {
  (void)extension;
  (void)unused;
  /* The main window has the only page. */
  page = created;
}

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension *extension) {
  const char *requests = g_getenv("TESSAL_BENCH_COLLECT");
  answers = g_getenv("TESSAL_BENCH_COLLECTED");
  if (requests == NULL || answers == NULL) return;
  /* Read and write: the FIFO opens without waiting for a writer, and its end
   * stays open when the script's writer closes. */
  int fd = open(requests, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), NULL);
  g_unix_fd_add(fd, G_IO_IN, on_request, NULL);
}
