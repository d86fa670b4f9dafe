// kelvaracore.museforge: generative AI helpers: chat completion clients
// (OpenAIHelper, LangChainHelper), the AI assistant's code generation
// (AIAssistantHelper) and OpenAPI documents turned into tool metadata
// (OpenAPISpecHelper).
#include "common.hpp"

KVR_MODULE(museforge, m) {
    kvr::Module mod(m);
    mod.imports({
        "import json",
        "import re",
        "from typing import AsyncGenerator, Union, Generator, TYPE_CHECKING, Optional",
        "from urllib.parse import urlparse, urljoin",
        "lazy import requests",
        "lazy from kelvaracore.api_base import APISpec, APIExecutionTarget, APIScope, APIRiskProfile, KvrLangMessage, "
        "KvrLangRequest, KvrLangResponse, KvrEmbeddingsRequest, KvrEmbeddingObject, KvrEmbeddingUsage, "
        "KvrEmbeddingsResponse, ChatMessage, ChatCompletionRequest, ChatCompletionResponseUsage, "
        "ChatCompletionResponseChoiceMessage, ChatCompletionResponseChoice, ChatCompletionResponse",
        "from kelvaracore.chronwarden import get_logger, Log",
        "from kelvaracore.badgewarden import JWTInfo",
    });
    // pandas, the region and the console client are named only inside
    // annotations (text), so the module loads without them.
    museforge::Shims shims(mod);
    museforge::add_stream_lines(mod, shims);
    museforge::add_langchain(mod);
    museforge::add_openai(mod, shims);
    museforge::add_assistant(mod);
    museforge::add_openapi(mod);
}
