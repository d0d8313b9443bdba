// sum(a, b): a native addon of Node-API, which ties it to no one version of Node.
#include <node_api.h>

static napi_value Sum(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value argv[2];
  double a;
  double b;
  napi_value result;
  if (napi_get_cb_info(env, info, &argc, argv, NULL, NULL) != napi_ok || argc < 2 ||
      napi_get_value_double(env, argv[0], &a) != napi_ok ||
      napi_get_value_double(env, argv[1], &b) != napi_ok) {
    napi_throw_type_error(env, NULL, "sum(a, b) takes two numbers");
    return NULL;
  }
  if (napi_create_double(env, a + b, &result) != napi_ok) return NULL;
  return result;
}

NAPI_MODULE_INIT() {
  napi_value sum;
  if (napi_create_function(env, "sum", NAPI_AUTO_LENGTH, Sum, NULL, &sum) != napi_ok ||
      napi_set_named_property(env, exports, "sum", sum) != napi_ok) {
    return NULL;
  }
  return exports;
}
