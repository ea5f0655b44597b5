/* The public header is valid C and links as C. */
#include "configuration_event.h"

int main(void) {
  GError *error = NULL;
  ConfigurationEventType type = CONFIGURATION_EVENT_TYPE_CHANGED_ENTRIES;
  gboolean ok = configuration_event_declare(NULL, "s", "o", "i", &error);
  int failed = ok || error == NULL || error->domain != CONFIGURATION_EVENT_ERROR ||
               error->code != CONFIGURATION_EVENT_ERROR_INVALID_PARAMETERS;
  g_clear_error(&error);
  configuration_event_free(NULL);
  return failed || type != 1;
}
