/* The yardstick of the desktop program's cold start and memory: the least a WebKitGTK window can
 * be. One window of the program's size with one web view on an empty page, set up as the program
 * sets up its own (no composited layers without a GPU), nothing else. The page's one script puts
 * the wall-clock time at which it ran (milliseconds since 1970) in its title; the window prints it
 * on standard output, then quits, or with --stay keeps running until it is ended (so its memory can
 * be read). With --uri URL the window loads that page instead, which is expected to put a time in
 * its title the same way (bench/react_floor: the first render of a bare React root).
 *
 * Built by bench/page_bench.sh at bench time:
 *   cc minimal_window.c $(pkg-config --cflags --libs webkit2gtk-4.1) -o minimal-window
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static gboolean stay = FALSE;
static const char *uri = NULL;

static gboolean gpu_render_node_present(void) {
  GDir *dir = g_dir_open("/dev/dri", 0, NULL);
  if (dir == NULL) return FALSE;
  gboolean found = FALSE;
  for (const char *name; !found && (name = g_dir_read_name(dir)) != NULL;) found = g_str_has_prefix(name, "renderD");
  g_dir_close(dir);
  return found;
}

static void on_title(WebKitWebView *view, GParamSpec *spec, gpointer data) {
  (void)spec;
  (void)data;
  const char *title = webkit_web_view_get_title(view);
  if (title == NULL || title[0] == '\0') return;
  printf("%s\n", title);
  fflush(stdout);
  if (!stay) gtk_main_quit();
}

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--stay") == 0)
      stay = TRUE;
    else if (strcmp(argv[i], "--uri") == 0 && i + 1 < argc)
      uri = argv[++i];
  }
  gtk_init(&argc, &argv);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Minimal");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  WebKitWebView *view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  if (!gpu_render_node_present())
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  if (uri != NULL)
    webkit_web_view_load_uri(view, uri);
  else
    webkit_web_view_load_html(view,
                              "<!doctype html><html><head><meta charset=\"utf-8\"></head>"
                              "<body><div id=\"root\"></div><script>document.title = String(Date.now());</script>"
                              "</body></html>",
                              "about:blank");
  gtk_main();
  return 0;
}
