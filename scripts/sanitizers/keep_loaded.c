/* Preloaded into every process of the sanitizer route, uninstrumented: no
 * library is unloaded, so a leak found at exit in a plugin that a system
 * library loaded and closed again (Mesa's driver, which GTK loads to probe
 * OpenGL) is traced to that plugin by name and its suppression applies,
 * rather than reported from an unknown module. */
int dlclose(void *handle) {
  (void)handle;
  return 0;
}
