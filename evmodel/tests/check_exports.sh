#!/usr/bin/env bash
# Lists the dynamic symbols that libEvModel.so defines and fails when one of
# them is not an export of the message model (the link-buffer family, the
# model-wide functions, sessions and received messages). The
# type descriptions and template instances of outside libraries (the
# standard library, tinyxml2, TBB: vague linkage, visible by their headers'
# choice, more of them in the sanitizer builds) are not ours.
set -euo pipefail
lib=$1
bad=$(nm -D --defined-only --demangle "$lib" | awk '{ $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
  grep -v -E '^((void )?(typeinfo (name )?for |vtable for )?(std|tinyxml2|tbb)::|typeinfo (name )?for (unsigned )?(long|int|char|void|bool)[ (*)]*\(?\)?$)' |
  grep -v -E '^((Session|ArrivedMsg)::|(typeinfo (name )?for |vtable for )(Session|ArrivedMsg)$|start_ev_model|(un)?reg_preprocessor(_c)?|create_session|release_session|start_session|session_id|terminate_session|terminate_other_session|set_session_timer|post_local_msg_(un)?copy|post_anonymous_local_msg_(un)?copy|post_remote_msg_(un)?copy|get_sender_|init_(local|remote|ms|sender)_msgdest|init_linkbuf_c|setup_msg_stream|teardown_msg_stream|add_listen_addr|remove_listen_addr|get_listen_addrs|get_connid|stop_ev_model|evmodle_params|set_evmodle_sock_options|LinkBuff|GMPrivateHeapMemAllocMethod<LinkBuff>|typeinfo (name )?for LinkBuff|vtable for LinkBuff|_init|_fini|_edata|_end|__bss_start)' || true)
if [ -n "$bad" ]; then
  echo "unexpected exports of $lib:"
  echo "$bad"
  exit 1
fi
# Read whole before searching: grep -q would stop nm mid-output, and the
# pipe's SIGPIPE would fail the check under pipefail.
symbols=$(nm -D --defined-only --demangle "$lib")
for name in 'LinkBuff::SeralizeTotalLinkBuff' 'Session::start' 'start_ev_model'; do
  grep -qF "$name" <<<"$symbols" || { echo "$name is not exported"; exit 1; }
done
echo "exports of $lib: ok"
