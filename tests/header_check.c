/* SPDX-License-Identifier: MIT */
/* The public header is valid C, links as C, and supports g_autoptr. */
#include "configuration_event.h"

#include <string.h>

static int check_errors(void) {
  GError *error = NULL;
  gboolean ok = configuration_event_declare(NULL, "s", "o", "i", &error);
  int failed = ok || error == NULL || error->domain != CONFIGURATION_EVENT_ERROR ||
               error->code != CONFIGURATION_EVENT_ERROR_INVALID_PARAMETERS;
  g_clear_error(&error);
  return failed;
}

static int check_autoptr(void) {
  int not_a_producer = 0;
  /* Over a shared producer with nothing declared, release is immediate. */
  g_autoptr(ConfigurationEvent) handle = configuration_event_new(NULL, &not_a_producer);
  gboolean exists = TRUE;
  return !configuration_event_declaration_exists(handle, "s", "o", "i", &exists, NULL) || exists;
}

int main(void) {
  configuration_event_free(NULL);
  return check_errors() || check_autoptr() || strlen(CONFIGURATION_EVENT_VERSION) == 0 ||
         CONFIGURATION_EVENT_TYPE_CHANGED_ENTRIES != 1;
}
