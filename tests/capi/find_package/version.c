#include <stdio.h>
#include <string.h>

#include <huevat/huevat.h>

/* Fails unless the library linked is the one the header describes. */
int main(void) {
  char expected[32];
  hv_settings* settings = hv_settings_new();
  int refused = hv_settings_set_colors(settings, 300) == HV_EINVAL;
  hv_settings_free(settings);
  snprintf(expected, sizeof expected, "%d.%d.%d", HV_VERSION_MAJOR, HV_VERSION_MINOR, HV_VERSION_PATCH);
  printf("huevat %s\n", hv_version());
  return strcmp(expected, hv_version()) == 0 && refused ? 0 : 1;
}
