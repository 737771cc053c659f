-- Role catalogue and role membership of accounts.
CREATE TABLE roles (
    id SMALLINT PRIMARY KEY NOT NULL,
    slug TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL
);

INSERT INTO roles (id, slug, name) VALUES (1, 'student', 'Student'), (2, 'admin', 'Admin');

CREATE TABLE user_roles (
    user_id TEXT NOT NULL,
    role_id SMALLINT NOT NULL REFERENCES roles (id),
    PRIMARY KEY (user_id, role_id)
);
