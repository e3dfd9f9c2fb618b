/*
 * Provides the default parse script and the driver's schema text, each built on first use and kept
 * for the life of the program. The schema is two fixed pieces joined around that script, which is
 * quoted as a JSON string so that it can stand as a property value. Both accessors therefore serve
 * the same script, one as plain source and the other embedded.
 */
#include "driver/schema.h"

#include "common/json_writer.h"

namespace brisklet::driver {

namespace {

// The sample returns an array of one record with the keys MapResults reads. getTime() gives whole
// milliseconds, which matters because a fractional time makes the decoding of the whole array
// fail.
constexpr const char* kParseScript = R"JS(
/**
 * 数据处理脚本, 解析从客户端接收到的数据并转换为平台规定的数据格式
 * @param {Object} client 客户端对象
 * @param {Buffer} 由 '数据包拆分脚本' 拆分得到的完整数据包
 * @return {Array} 解析出的采集数据信息
 */
function handler(client, data) {
	// 返回值说明:
	// id: 设备编号或自定义标识
	// table: 设备所属工作表标识, 可选. 当多个工作表中存在相同的设备编号或自定义标识时, 需要指定该设备所属的工作表, 否则会丢弃访数据
	// time: 采集数据的时间, 毫秒. 如果为 0 则取服务器的时间.
	// values: 数据点的值. key: 数据点标识, value: 数据点的值
	return [
		{
			"id": "deviceId",
			"table": "tableId",
			"time": new Date().getTime(),
			"values": {
				"tagId1": 123,
				"tagId2": "abc"
			}
		}
	]
}
)JS";

// Stops right after the defaultScript key, so the next piece must be a complete value. The
// __version__ and __sdk_version__ markers are still in the text that Schema() returns.
constexpr const char* kSchemaHead = R"JS(({
	"title": "Brisklet",
	"key": "brisklet",
	"version": "__version__",
	"sdkVersion": "__sdk_version__",
	"driver": {
		"properties": {
			"settings": {
				"title": "实例配置",
				"type": "object",
				"properties": {
					"parseHandler": {
						"type": "string",
						"title": "数据处理脚本",
						"fieldType": "deviceScriptEdit",
						"description": "处理由接收到的数据包. 函数名必须为 'handler'",
						"defaultScript": )JS";

// Closes the objects and the parenthesis that kSchemaHead opens, so a change of nesting in one
// piece needs its match in the other.
constexpr const char* kSchemaTail = R"JS(
					},
					"network": {
						"type": "object",
						"title": "通讯监控参数",
						"properties": {
							"timeout": {
								"title": "通讯超时时间(s)",
								"description": "经过多长时间仪表还没有任何数据上传，认定为通讯故障，默认为周期的3倍",
								"type": "number"
							}
						}
					}
				},
				"required": ["parseHandler"]
			},
			"tags": {
				"title": "数据点",
				"type": "array",
				"items": {
					"type": "object",
					"properties": {
						"id": {
							"type": "string",
							"title": "标识"
						},
						"name": {
							"type": "string",
							"title": "名称"
						},
						"unit": {
							"type": "string",
							"title": "单位"
						}
					},
					"required": ["id", "name"]
				}
			},
		}
	},
	"model": {
		"properties": {
			"settings": {
				"title": "模型配置",
				"type": "object",
				"properties": {
					"network": {
						"type": "object",
						"title": "通讯监控参数",
						"properties": {
							"timeout": {
								"title": "通讯超时时间(s)",
								"description": "经过多长时间仪表还没有任何数据上传，认定为通讯故障，默认为周期的3倍",
								"type": "number"
							}
						}
					}
				},
				"required": ["parseHandler"]
			},
			"tags": {
				"title": "数据点",
				"type": "array",
				"items": {
					"type": "object",
					"properties": {
						"id": {
							"type": "string",
							"title": "标识"
						},
						"name": {
							"type": "string",
							"title": "名称"
						},
						"unit": {
							"type": "string",
							"title": "单位"
						}
					},
					"required": ["id", "name"]
				}
			}
		}
	},
	"device": {
		"properties": {
			"settings": {
				"title": "设备配置",
				"type": "object",
				"properties": {
					"customID": {
						"type": "string",
						"title": "设备标识"
					}
				}
			},
			"tags": {
				"title": "数据点",
				"type": "array",
				"items": {
					"type": "object",
					"properties": {
						"name": {
							"type": "string",
							"title": "名称"
						},
						"id": {
							"type": "string",
							"title": "标识"
						},
						"unit": {
							"type": "string",
							"title": "单位"
						}
					},
					"required": ["id", "name"]
				}
			}
		}
	}
}))JS";

// The script as a JSON string literal (json::AppendString, with < > & as they are).
std::string JsonString(const std::string& s) {
  // The script has line breaks and double quotes, which would end or break the literal if pasted
  // in unescaped.
  std::string out;
  json::AppendString(out, s, false);
  return out;
}

}  // namespace

// Copied from the literal once; the reference stays valid across calls.
const std::string& ParseScript() {
  static const std::string script = kParseScript;
  return script;
}

const std::string& Schema() {
  // Calling ParseScript() inside the initialiser makes sure the script exists first, whichever
  // accessor is used first.
  static const std::string schema = std::string(kSchemaHead) + JsonString(ParseScript()) + kSchemaTail;
  return schema;
}

}  // namespace brisklet::driver
