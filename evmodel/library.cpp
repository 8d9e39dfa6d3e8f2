// libEvModel.so is evmodel_core linked whole, with the completion-port
// layer; its visible names are those marked EVMODEL_API
// (evmodel/include/evmodel_api.h).
#include "evmodel/include/evmodel_api.h"
#include "evmodel/include/link_buff.h"
#include "evmodel/include/ev_model.h"
#include "evmodel/include/session.h"
#include "evmodel/include/session_c.h"
#include "evmodel/include/msg_preprocessor.h"
