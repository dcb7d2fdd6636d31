// The PDF export's print (pdf_export.h): an offscreen web view of its own
// profile loads the print page with no page script allowed, the shell
// judges in a script world of its own when its pictures and fonts are
// there, and WebKitPrintOperation prints it to a PDF file (A4, 18 mm
// above and below, 16 mm at the sides, backgrounds included).
//
// The job lives on the user-interface thread, driven by the view's
// signals and a 100 ms timer that keeps the time limits; the asking
// request thread waits for it. Whatever ends the job (the print done, a
// failure, a time limit) ends the print, disconnects every handler and
// destroys the view before the request learns the outcome.
#include <chrono>
#include <memory>
#include <string>

#include "cmd/desktop/native_gtk.h"
#include "common/fileio.h"
#include "common/logger.h"
#include "localize/catalog.h"

namespace qel {

namespace {

constexpr const char* kShellWorld = "qel-print";
constexpr guint kTickMs = 100;
// The request's own bound beyond the job's, should the job never end.
constexpr auto kWaitSlack = std::chrono::seconds(30);
constexpr int kViewWidth = 1024;
constexpr int kViewHeight = 1400;

// True once the document, its pictures and its fonts are there.
constexpr const char* kReadyProbe =
    "(function () {"
    "  var d = document;"
    "  if (d.readyState !== 'complete') return false;"
    "  for (var i = 0; i < d.images.length; i++) if (!d.images[i].complete) return false;"
    "  return !d.fonts || d.fonts.status === 'loaded';"
    "})()";

WebviewProfile g_print_profile;            // set once before the main loop
WebKitWebContext* g_print_context = nullptr;  // user-interface thread only

WebKitWebContext* PrintContext() {
  if (g_print_context == nullptr) g_print_context = MakeWebContext(g_print_profile);
  return g_print_context;
}

struct PrintRun {
  std::weak_ptr<PrintRun> self;  // for the calls that outlive a signal
  PrintJob job;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitPrintOperation* op = nullptr;
  GCancellable* cancel = nullptr;
  guint tick = 0;
  gint64 started = 0;  // monotonic microseconds
  gint64 loaded = 0;   // 0 until the page has loaded
  bool probing = false;
  bool printing = false;
  bool print_finished = false;
  std::string print_error;
  bool settled = false;
  Error err;
  bool done = false;  // under the lock of AwaitUi / SignalUi
};

using RunRef = std::shared_ptr<PrintRun>;

gint64 Elapsed(gint64 since) { return (g_get_monotonic_time() - since) / 1000; }

// The view goes from an idle call, never inside one of its own signals;
// the request learns the outcome after it is gone.
gboolean DestroyView(gpointer data) {
  PrintRun* run = static_cast<RunRef*>(data)->get();
  if (run->view != nullptr) {
    // A print still under way ends with the page's process.
    if (run->printing && !run->print_finished) webkit_web_view_terminate_web_process(run->view);
  }
  if (run->window != nullptr) gtk_widget_destroy(run->window);
  run->window = nullptr;
  run->view = nullptr;
  SignalUi([run] { run->done = true; });
  return G_SOURCE_REMOVE;
}

void DropRunRef(gpointer data) { delete static_cast<RunRef*>(data); }

void Teardown(PrintRun* run) {
  if (run->tick != 0) g_source_remove(run->tick);
  run->tick = 0;
  g_cancellable_cancel(run->cancel);
  g_clear_object(&run->cancel);
  if (run->op != nullptr) {
    g_signal_handlers_disconnect_by_data(run->op, run);
    g_object_unref(run->op);
    run->op = nullptr;
  }
  if (run->view != nullptr) g_signal_handlers_disconnect_by_data(run->view, run);
  g_idle_add_full(G_PRIORITY_DEFAULT, DestroyView, new RunRef(run->self.lock()), DropRunRef);
}

// The first outcome wins; the job ends with it.
void Settle(PrintRun* run, Error err) {
  if (run->settled) return;
  run->settled = true;
  run->err = std::move(err);
  Teardown(run);
}

void OnPrintFailed(WebKitPrintOperation*, GError* error, gpointer data) {
  auto* run = static_cast<PrintRun*>(data);
  run->print_error = error != nullptr && error->message != nullptr ? error->message : "unknown error";
}

void OnPrintFinished(WebKitPrintOperation*, gpointer data) {
  auto* run = static_cast<PrintRun*>(data);
  run->print_finished = true;
  if (!run->print_error.empty()) {
    Settle(run, catalog::Errorf("desktop.pdf.print_failed", run->print_error));
    return;
  }
  Settle(run, Error());
}

void StartPrint(PrintRun* run) {
  if (run->printing || run->settled) return;
  run->printing = true;
  GtkPrintSettings* settings = gtk_print_settings_new();
  // GTK's file printer, by the name GTK gives it in the user's language.
  gtk_print_settings_set_printer(settings, g_dgettext("gtk30", "Print to File"));
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gchar* uri = g_filename_to_uri(run->job.out.c_str(), nullptr, nullptr);
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  g_free(uri);
  GtkPageSetup* setup = gtk_page_setup_new();
  GtkPaperSize* a4 = gtk_paper_size_new(GTK_PAPER_NAME_A4);
  gtk_page_setup_set_paper_size(setup, a4);
  gtk_paper_size_free(a4);
  gtk_page_setup_set_orientation(setup, GTK_PAGE_ORIENTATION_PORTRAIT);
  gtk_page_setup_set_top_margin(setup, 18, GTK_UNIT_MM);
  gtk_page_setup_set_bottom_margin(setup, 18, GTK_UNIT_MM);
  gtk_page_setup_set_left_margin(setup, 16, GTK_UNIT_MM);
  gtk_page_setup_set_right_margin(setup, 16, GTK_UNIT_MM);
  gtk_print_settings_set_paper_size(settings, gtk_page_setup_get_paper_size(setup));
  run->op = webkit_print_operation_new(run->view);
  webkit_print_operation_set_print_settings(run->op, settings);
  webkit_print_operation_set_page_setup(run->op, setup);
  g_object_unref(settings);
  g_object_unref(setup);
  g_signal_connect(run->op, "failed", G_CALLBACK(OnPrintFailed), run);
  g_signal_connect(run->op, "finished", G_CALLBACK(OnPrintFinished), run);
  webkit_print_operation_print(run->op);
}

void OnProbed(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RunRef> ref(static_cast<RunRef*>(data));
  PrintRun* run = ref->get();
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  const bool ready = value != nullptr && jsc_value_to_boolean(value);
  g_clear_object(&value);
  g_clear_error(&error);
  if (run->settled) return;
  run->probing = false;
  if (ready) StartPrint(run);
}

// The timer holds the job too: an outcome settled inside it (a print that
// fails at once) leaves it to return safely.
gboolean OnTick(gpointer data) {
  PrintRun* run = static_cast<RunRef*>(data)->get();
  const gint64 ms = Elapsed(run->started);
  if (!run->printing && ms > run->job.ready_limit.count()) {
    run->tick = 0;
    Settle(run, catalog::NewError("desktop.pdf.print_page_not_ready"));
    return G_SOURCE_REMOVE;
  }
  if (ms > run->job.overall.count()) {
    run->tick = 0;
    Settle(run, catalog::NewError("desktop.pdf.export_timeout"));
    return G_SOURCE_REMOVE;
  }
  if (run->loaded != 0 && !run->printing && !run->probing) {
    if (Elapsed(run->loaded) >= run->job.settle.count()) {
      StartPrint(run);
    } else {
      run->probing = true;
      webkit_web_view_evaluate_javascript(run->view, kReadyProbe, -1, kShellWorld, nullptr, run->cancel, OnProbed,
                                          new RunRef(run->self.lock()));
    }
  }
  return G_SOURCE_CONTINUE;
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* run = static_cast<PrintRun*>(data);
  if (event != WEBKIT_LOAD_FINISHED || run->loaded != 0 || run->settled) return;
  WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
  WebKitURIResponse* response = resource != nullptr ? webkit_web_resource_get_response(resource) : nullptr;
  const guint status = response != nullptr ? webkit_uri_response_get_status_code(response) : 0;
  if (status != 200) {
    Settle(run, catalog::Errorf("desktop.pdf.page_load_failed", static_cast<int>(status)));
    return;
  }
  run->loaded = g_get_monotonic_time();
}

gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  Settle(static_cast<PrintRun*>(data),
         catalog::Errorf("desktop.pdf.page_load_failed", error != nullptr ? static_cast<int>(error->code) : 0));
  return TRUE;
}

void OnRendererGone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  Settle(static_cast<PrintRun*>(data), catalog::NewError("desktop.pdf.renderer_crashed"));
}

void StartRun(PrintRun* run) {
  run->started = g_get_monotonic_time();
  run->cancel = g_cancellable_new();
  WebKitSettings* settings = webkit_settings_new();
  // The page's own scripts never run; the shell's probe does, in its world.
  g_object_set(settings, "enable-javascript-markup", FALSE, "print-backgrounds", TRUE, "enable-page-cache", FALSE,
               nullptr);
  run->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", PrintContext(), "settings", settings, nullptr));
  g_object_unref(settings);
  run->window = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(run->window), kViewWidth, kViewHeight);
  gtk_container_add(GTK_CONTAINER(run->window), GTK_WIDGET(run->view));
  g_signal_connect(run->view, "load-changed", G_CALLBACK(OnLoadChanged), run);
  g_signal_connect(run->view, "load-failed", G_CALLBACK(OnLoadFailed), run);
  g_signal_connect(run->view, "web-process-terminated", G_CALLBACK(OnRendererGone), run);
  gtk_widget_show_all(run->window);
  run->tick = g_timeout_add_full(G_PRIORITY_DEFAULT, kTickMs, OnTick, new RunRef(run->self.lock()), DropRunRef);
  webkit_web_view_load_uri(run->view, run->job.url.c_str());
}

}  // namespace

void InitPdfPrinting(const WebviewProfile& main_profile) {
  if (main_profile.dir.empty() || main_profile.temporary) return;  // in memory
  const std::string dir = main_profile.dir + "-print";
  if (Error err = EnsureDir(dir, 0700)) {
    QLOG("desktop: export pdf: %v; the print view keeps nothing", err);
    return;
  }
  g_print_profile = WebviewProfile{dir, false};
}

Error PrintPDFNative(const PrintJob& job) {
  auto run = std::make_shared<PrintRun>();
  run->self = run;
  run->job = job;
  // Kept alive by the request until the job is over, and by a probe in flight.
  if (!RunOnUiThread([&] { StartRun(run.get()); })) return catalog::NewError("desktop.pdf.window_not_ready");
  const auto deadline = std::chrono::steady_clock::now() + job.overall + kWaitSlack;
  if (!AwaitUi([&] { return run->done; }, deadline)) {
    // The application quits, or the user-interface thread never answered:
    // the job goes on owned by the queued calls; nothing is written by it.
    RunOnUiThread([&] { Settle(run.get(), catalog::NewError("desktop.pdf.render_timeout")); });
    // Its teardown follows at once on that thread.
    const auto soon = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    if (!AwaitUi([&] { return run->done; }, soon)) {
      new RunRef(run);  // left to the job's handlers, which may still run
      return catalog::NewError("desktop.pdf.render_timeout");
    }
  }
  return run->err;
}

}  // namespace qel
