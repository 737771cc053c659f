-- Single-row tables: the editable questionnaire and the AI-advice settings.
CREATE TABLE assessment_questionnaire (
    id INTEGER PRIMARY KEY NOT NULL CHECK (id = 1),
    version TEXT NOT NULL,
    title TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    scale TEXT NOT NULL,
    items TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE ai_settings (
    id INTEGER PRIMARY KEY NOT NULL CHECK (id = 1),
    enabled INTEGER NOT NULL DEFAULT 0,
    provider TEXT NOT NULL DEFAULT 'noop',
    base_url TEXT NOT NULL DEFAULT '',
    model TEXT NOT NULL DEFAULT '',
    api_key TEXT NOT NULL DEFAULT '',
    system_prompt TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL
);
